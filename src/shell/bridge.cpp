#include "shell/bridge.h"

#include <atomic>
#include <mutex>

#include "context/context.h"
#include "shell/builtins.h"
#include "shell/shell.h"

namespace halyx_desktop::shell {

namespace bridge_text {
std::string unknown_command(const std::string& name) { return "Command " + name + " not found"; }
std::string not_allowed(const std::string& key) { return "Command " + key + " not allowed"; }
std::string not_available(const std::string& key) { return "Command " + key + " is not available"; }
std::string bad_argument(const std::string& key, const std::string& command, const std::string& why) {
    return "Invalid argument " + key + " for command " + command + ": " + why;
}
}  // namespace bridge_text

struct PageReply::State {
    std::mutex mutex;
    std::function<void(Result<nlohmann::json>)> deliver;
    bool answered = false;

    ~State() {
        if (!answered && deliver) deliver(halyx_desktop::fail(bridge_text::kNoAnswer));
    }
};

PageReply::PageReply(std::function<void(Result<nlohmann::json>)> deliver)
    : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

void PageReply::answer(Result<nlohmann::json> result) const {
    if (!state_) return;
    std::function<void(Result<nlohmann::json>)> deliver;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->answered) return;
        state_->answered = true;
        deliver = std::move(state_->deliver);
    }
    if (deliver) deliver(std::move(result));
}

void PageReply::ok(nlohmann::json value) const { answer(std::move(value)); }
void PageReply::fail(std::string text) const { answer(halyx_desktop::fail(std::move(text))); }

bool PageReply::answered() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

namespace {

const char* type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::discarded: return "nothing";
        default: return "a number";
    }
}

}  // namespace

Result<nlohmann::json> arg_value(const PageCall& call, const char* key) {
    if (!call.args.is_object())
        return halyx_desktop::fail(bridge_text::bad_argument(key, call.command, "the arguments are not an object"));
    auto it = call.args.find(key);
    if (it == call.args.end())
        return halyx_desktop::fail(bridge_text::bad_argument(key, call.command, "missing"));
    return *it;
}

Result<std::string> arg_string(const PageCall& call, const char* key) {
    auto v = arg_value(call, key);
    if (!v) return halyx_desktop::fail(v.error());
    if (!v->is_string())
        return halyx_desktop::fail(bridge_text::bad_argument(key, call.command,
                                                             std::string("expected a string, got ") + type_name(*v)));
    return v->get<std::string>();
}

Result<bool> arg_bool(const PageCall& call, const char* key) {
    auto v = arg_value(call, key);
    if (!v) return halyx_desktop::fail(v.error());
    if (!v->is_boolean())
        return halyx_desktop::fail(bridge_text::bad_argument(key, call.command,
                                                             std::string("expected a boolean, got ") + type_name(*v)));
    return v->get<bool>();
}

Result<PageCall> read_page_message(const std::string& json_text) {
    auto message = nlohmann::json::parse(json_text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return halyx_desktop::fail(bridge_text::kUnreadableCall);
    auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return halyx_desktop::fail(bridge_text::kUnreadableCall);
    PageCall call;
    call.command = command->get<std::string>();
    auto args = message.find("args");
    if (args != message.end()) {
        if (!args->is_object()) return halyx_desktop::fail(bridge_text::kUnreadableCall);
        call.args = *args;
    }
    return call;
}

namespace {

// The access check of a built-in command, then the command if this shell
// offers it. Nothing of the command runs for a refused call.
void route_builtin(App& app, const PageCall& call) {
    const std::string& key = call.command;
    // A page whose address cannot be read is taken for no page at all.
    std::optional<std::string> page_url;
    if (call.caller.url) {
        if (auto url = call.caller.url()) page_url = std::move(*url);
    }
    if (!app.context().access.allows(key, call.caller.label, page_url)) {
        call.reply.fail(bridge_text::not_allowed(key));
        return;
    }
    const BuiltinHandler* builtin = find_builtin(key);
    if (!builtin) {
        call.reply.fail(bridge_text::not_available(key));
        return;
    }
    call.reply.answer((*builtin)(app, call));
}

}  // namespace

void route_page_call(App& app, const CommandHandler& handler, PageCall call) {
    // Built-in commands are named "module.command"; the application's own
    // names never hold a dot and are guarded by their own caller checks.
    if (call.command.find('.') != std::string::npos) {
        route_builtin(app, call);
        return;
    }
    PageReply reply = call.reply;
    if (!handler || !handler(app, call)) reply.fail(bridge_text::unknown_command(call.command));
}

}  // namespace halyx_desktop::shell
