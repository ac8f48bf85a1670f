/*
 * Holds the fixed table of built-in commands this shell answers, each wrapped so that a call
 * giving any argument fails before the command runs. find_builtin looks a key up in that table.
 * The window commands act on the caller's own label, and a failure from the window layer becomes
 * the answer's text.
 */
#include "shell/builtins.h"

#include <map>
#include <string>

#include "context/context.h"
#include "shell/shell.h"

namespace halyx_desktop::shell {

namespace {

// None of the offered commands takes an argument; the window ones act on the
// calling window only, so a page cannot ask about another window.
Status no_arguments(const PageCall& call) {
    if (!call.args.is_object())
        return halyx_desktop::fail(bridge_text::bad_argument("args", call.command, "the arguments are not an object"));
    // The failure names the first key of args. For example, app.name with {"x":1} gives "Invalid
    // argument x for command app.name: the command takes no arguments".
    if (!call.args.empty())
        return halyx_desktop::fail(
            bridge_text::bad_argument(call.args.begin().key(), call.command, "the command takes no arguments"));
    return success();
}

Result<Json> app_name(App& app, const PageCall&) { return Json(app.context().identity.name); }

Result<Json> app_version(App& app, const PageCall&) {
    return Json(app.context().identity.version.to_string());
}

Result<Json> window_is_visible(App& app, const PageCall& call) {
    auto visible = app.windows().is_visible(call.caller.label);
    if (!visible) return halyx_desktop::fail(visible.error());
    return Json(*visible);
}

Result<Json> window_inner_size(App& app, const PageCall& call) {
    auto size = app.windows().inner_size(call.caller.label);
    if (!size) return halyx_desktop::fail(size.error());
    return Json{{"width", size->width}, {"height", size->height}};
}

BuiltinHandler taking_no_arguments(Result<Json> (*run)(App&, const PageCall&)) {
    return [run](App& app, const PageCall& call) -> Result<Json> {
        if (Status st = no_arguments(call); !st) return halyx_desktop::fail(st.error());
        return run(app, call);
    };
}

const std::map<std::string, BuiltinHandler, std::less<>>& builtins() {
    // Built once on first use and only read afterwards; std::less<> lets find_builtin search with
    // a string_view without building a string.
    static const std::map<std::string, BuiltinHandler, std::less<>> table{
        {"app.name", taking_no_arguments(app_name)},
        {"app.version", taking_no_arguments(app_version)},
        {"window.is_visible", taking_no_arguments(window_is_visible)},
        {"window.inner_size", taking_no_arguments(window_inner_size)},
    };
    return table;
}

}  // namespace

const BuiltinHandler* find_builtin(std::string_view key) {
    const auto& table = builtins();
    auto it = table.find(key);
    // The pointer stays valid for the program's life, since the table is never changed.
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace halyx_desktop::shell
