// A page's message to the command bridge, from every kind of caller, through
// the shell's routing and the application's dispatcher on the fake shell.
// Every call is answered exactly once, and no caller but the two local pages
// ever gets a command to succeed.
//
// The input is one byte that picks the caller, then the message's JSON text.
#include <chrono>
#include <mutex>
#include <thread>

#include "commands/dispatch.h"
#include "desktop/tray.h"
#include "fake_shell/fake_app.h"
#include "fuzz.h"
#include "onboarding/onboarding.h"
#include "preferences/settings.h"
#include "shell/bridge.h"
#include "support/files.h"
#include "updates/updates.h"

using namespace halyx_desktop;
using fuzz::expect;

namespace {

struct Caller {
    const char* label;
    const char* url;  // nullptr: the address query fails
    const char* may_succeed;  // "settings", "onboarding" or "" for nothing
};

constexpr Caller kCallers[] = {
    {"settings", "halyx://app.halyx.invalid/settings.html", "settings"},
    {"onboarding", "halyx://app.halyx.invalid/index.html", "onboarding"},
    {"main", "https://halyx.test/portal/", ""},
    {"settings", "https://halyx.test/settings.html", ""},
    {"onboarding", "https://app.halyx.invalid.halyx.test/index.html", ""},
    {"settings", "http://app.halyx.invalid/settings.html", ""},
    {"settings", nullptr, ""},
    {"main", "halyx://app.halyx.invalid/settings.html", ""},
};

const char* const kSettingsCommands[] = {"desktop_settings", "save_desktop_settings", "desktop_action"};

// The application as set-up leaves it, with an account signed in and known
// to the introduction, on a data directory of its own.
struct World {
    halyx_desktop::testing::TempDir dir;
    fake::FakeApp app{dir.path()};

    World() {
        auto settings = std::make_shared<preferences::Settings>(dir / "preferences.json", preferences::PreferencesMap{});
        app.manage(settings);
        app.manage(std::make_shared<updates::Updates>());
        auto introduction = std::make_shared<onboarding::Onboarding>(dir.path(), std::set<std::string>{});
        app.manage(introduction);
        expect(create_tray(app, false).ok(), "the tray is built");
        std::lock_guard accounts(settings->accounts.mutex);
        settings->accounts.value.account = "acct";
        std::lock_guard user(introduction->session_user.mutex);
        introduction->session_user.value = service::User{"acct", "Ann", false};
    }

    // Ends the notification threads a test notification started.
    void answer_notifications() {
        std::vector<std::function<void(shell::NotificationAnswer)>> answers;
        {
            std::lock_guard lock(app.notifier_.mutex);
            answers = std::move(app.notifier_.answers);
            app.notifier_.answers.clear();
            app.notifier_.posted.clear();
            app.notifier_.posting_threads.clear();
        }
        for (auto& a : answers) a(shell::NotificationAnswer::Dismissed);
    }
};

World& world() {
    static World* w = new World();  // never destroyed: tasks may still hold it at exit
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Caller& from = kCallers[data[0] % std::size(kCallers)];
    auto call = shell::read_page_message(std::string(fuzz::as_text(data + 1, size - 1)));
    if (!call) return 0;
    // A real update check goes to the network; the update tests cover it.
    if (call->command == "desktop_action" && call->args.is_object()) {
        auto action = call->args.find("action");
        if (action != call->args.end() && *action == "check_update") return 0;
    }
    const std::string command = call->command;

    struct Answers {
        std::mutex mutex;
        std::vector<Result<shell::Json>> got;
    };
    auto answers = std::make_shared<Answers>();
    call->caller.label = from.label;
    call->caller.url = [url = from.url]() -> Result<std::string> {
        if (!url) return fail("the web view has gone");
        return std::string(url);
    };
    call->reply = shell::PageReply([answers](Result<shell::Json> answer) {
        std::lock_guard lock(answers->mutex);
        answers->got.push_back(std::move(answer));
    });

    World& w = world();
    shell::route_page_call(w.app, invoke_handler, std::move(*call));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        w.app.run_pending();
        {
            std::lock_guard lock(answers->mutex);
            if (!answers->got.empty()) break;
        }
        expect(std::chrono::steady_clock::now() < until, "every call is answered");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    w.answer_notifications();

    std::lock_guard lock(answers->mutex);
    expect(answers->got.size() == 1, "every call is answered once");
    if (!answers->got.front()) return 0;
    // It succeeded: the caller must be the page the command belongs to.
    expect(*from.may_succeed != '\0', "no caller but the two local pages gets a command to succeed");
    bool settings_command = false;
    for (const char* name : kSettingsCommands) settings_command = settings_command || command == name;
    if (command.find('.') == std::string::npos)
        expect(std::string(from.may_succeed) == (settings_command ? "settings" : "onboarding"),
               "a page's command succeeds only in its own window");
    return 0;
}
