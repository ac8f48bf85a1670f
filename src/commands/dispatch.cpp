/*
 * Routes page calls from the shell to the desktop commands by name. invoke_handler looks up the
 * exact name in a table. AtOnce commands run on the calling thread. AsTask commands move the whole
 * call into a runtime task that gets a stop token. Each command reads its arguments, checks which
 * window called, then answers through the call's reply, either with a record turned into JSON or
 * with null, or with an error text.
 */
#include "commands/dispatch.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "commands/onboarding_commands.h"
#include "commands/settings_commands.h"
#include "core/json_record.h"
#include "desktop/windows.h"
#include "preferences/store.h"

namespace halyx_desktop {

namespace commands {

namespace {

// Texts shown to the page when the caller is not the expected window.
constexpr const char* kOnlyInSettings = "This action is only available in desktop settings";
constexpr const char* kOnlyInSetup = "This action is only available in desktop setup";

// A command's answer: null, or the record written by its own writer so that
// its keys keep their order.
template <class Record>
void answer_record(const shell::PageCall& call, const Record& record) {
    // The record is written by json_record and parsed back into shell::Json, so its key order is
    // kept. A write failure becomes the reply's failure.
    auto text = json_record::write(record);
    if (!text) return call.reply.fail(text.error());
    call.reply.ok(shell::Json::parse(*text));
}

void answer_status(const shell::PageCall& call, const Status& status) {
    if (!status) return call.reply.fail(status.error());
    call.reply.ok(nullptr);
}

// Each command reads its arguments in order, the first failure wins, then
// runs its caller check, then its body.

void run_desktop_settings(shell::App& app, const shell::PageCall& call, std::stop_token) {
    if (Status st = require_settings_window(call.caller); !st) return call.reply.fail(st.error());
    answer_record(call, desktop_settings(app));
}

void run_save_desktop_settings(shell::App& app, const shell::PageCall& call, std::stop_token) {
    auto user = shell::arg_string(call, "user");
    if (!user) return call.reply.fail(user.error());
    auto sent = arg_preferences(call, "preferences");
    if (!sent) return call.reply.fail(sent.error());
    auto startup = shell::arg_bool(call, "startup");
    if (!startup) return call.reply.fail(startup.error());
    if (Status st = require_settings_window(call.caller); !st) return call.reply.fail(st.error());
    answer_status(call, save_desktop_settings(app, *user, *sent, *startup));
}

void run_desktop_action(shell::App& app, const shell::PageCall& call, std::stop_token stop) {
    auto action = shell::arg_string(call, "action");
    if (!action) return call.reply.fail(action.error());
    if (Status st = require_settings_window(call.caller); !st) return call.reply.fail(st.error());
    // Only install_update that succeeded waits. The predicate is never true, so only a stop
    // request on the task's token wakes the wait. It then returns without replying.
    Status done = desktop_action(app, *action, stop);
    if (done && *action == "install_update") {
        // The application is restarting: the call stays open until the
        // application ends, when the shell answers what is still waiting.
        std::mutex mutex;
        std::condition_variable_any ended;
        std::unique_lock lock(mutex);
        ended.wait(lock, stop, [] { return false; });
        return;
    }
    answer_status(call, done);
}

void run_onboarding_state(shell::App& app, const shell::PageCall& call, std::stop_token) {
    if (Status st = require_onboarding_window(call.caller); !st) return call.reply.fail(st.error());
    auto view = onboarding_state(app);
    if (!view) return call.reply.fail(view.error());
    answer_record(call, *view);
}

void run_finish_onboarding(shell::App& app, const shell::PageCall& call, std::stop_token) {
    auto start = shell::arg_bool(call, "startAtSignIn");
    if (!start) return call.reply.fail(start.error());
    if (Status st = require_onboarding_window(call.caller); !st) return call.reply.fail(st.error());
    answer_status(call, finish_onboarding(app, call.caller.label, *start));
}

void run_test_desktop_notification(shell::App& app, const shell::PageCall& call, std::stop_token) {
    if (Status st = require_onboarding_window(call.caller); !st) return call.reply.fail(st.error());
    answer_status(call, test_desktop_notification(app));
}

void run_open_notification_settings(shell::App& app, const shell::PageCall& call, std::stop_token) {
    if (Status st = require_onboarding_window(call.caller); !st) return call.reply.fail(st.error());
    answer_status(call, open_notification_settings(app));
}

// The calling web view's address; the shell's failure text is never shown.
Result<std::string> current_url(const shell::PageCaller& caller) {
    // An empty url function counts as a failed query.
    if (!caller.url) return fail("no address query");
    return caller.url();
}

// AtOnce runs on the calling thread before invoke_handler returns. AsTask runs on a spawned
// runtime task.
enum class Runs { AtOnce, AsTask };

struct Command {
    std::string_view name;
    Runs runs;
    void (*run)(shell::App&, const shell::PageCall&, std::stop_token);
};

// The names are matched byte for byte, so each must be distinct for the lookup to find exactly
// one.
constexpr Command kCommands[] = {
    {"desktop_settings", Runs::AtOnce, run_desktop_settings},
    {"save_desktop_settings", Runs::AsTask, run_save_desktop_settings},
    {"desktop_action", Runs::AsTask, run_desktop_action},
    {"onboarding_state", Runs::AtOnce, run_onboarding_state},
    {"finish_onboarding", Runs::AtOnce, run_finish_onboarding},
    {"test_desktop_notification", Runs::AtOnce, run_test_desktop_notification},
    {"open_notification_settings", Runs::AtOnce, run_open_notification_settings},
};

}  // namespace

Status require_settings_window(const shell::PageCaller& caller) {
    // 1. The label first, without asking for the URL.
    if (caller.label != "settings") return fail(kOnlyInSettings);
    // 2.
    auto url = current_url(caller);
    if (!url) return fail("Cannot verify settings window");
    // 3.
    if (!is_local_app_url(*url)) return fail(kOnlyInSettings);
    return success();
}

Status require_onboarding_window(const shell::PageCaller& caller) {
    // 1. The URL first, whatever the label.
    auto url = current_url(caller);
    if (!url) return fail("Cannot verify setup window");
    // 2.
    if (caller.label != "onboarding" || !is_local_app_url(*url)) return fail(kOnlyInSetup);
    return success();
}

Result<preferences::Preferences> arg_preferences(const shell::PageCall& call, const char* key) {
    auto value = shell::arg_value(call, key);
    if (!value) return fail(value.error());
    // Compact dump. The replace handler swaps invalid UTF-8 for replacement characters instead of
    // throwing, and the text is then read as preferences.
    auto record = preferences::read_preferences(value->dump(-1, ' ', false, shell::Json::error_handler_t::replace));
    if (!record) return fail(shell::bridge_text::bad_argument(key, call.command, record.error()));
    return record;
}

}  // namespace commands

bool invoke_handler(shell::App& app, shell::PageCall& call) {
    // 1, 2. Byte for byte: no case folding, no trimming.
    const commands::Command* command = nullptr;
    // There is no break, so the last match would win.
    for (const auto& c : commands::kCommands)
        if (c.name == call.command) command = &c;
    if (!command) return false;
    if (command->runs == commands::Runs::AtOnce) {
        // 4. On the calling (main) thread, to the end.
        command->run(app, call, {});
        return true;
    }
    // 3. The whole call moves into a detached task that answers it.
    auto* run = command->run;
    // The call is moved into the task, leaving the caller's object moved-from. app is captured by
    // reference, so it must outlive the task.
    app.runtime().spawn([&app, run, moved = std::move(call)](std::stop_token stop) { run(app, moved, stop); });
    return true;
}

}  // namespace halyx_desktop
