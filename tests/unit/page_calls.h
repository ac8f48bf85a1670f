// Page calls against the fake shell: an application with the state set-up
// registers, and a way to send one call as a page would and read its one
// answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "desktop/records.h"
#include "desktop/tray.h"
#include "fake_shell/fake_app.h"
#include "onboarding/onboarding.h"
#include "preferences/settings.h"
#include "shell/bridge.h"
#include "support/files.h"
#include "updates/updates.h"

namespace halyx_desktop::test_support {

inline constexpr const char* kSettingsPage = "halyx://app.halyx.invalid/settings.html";
inline constexpr const char* kIntroductionPage = "halyx://app.halyx.invalid/index.html";

// Where a call comes from: the window's label and what the URL query answers.
struct From {
    std::string label;
    std::optional<std::string> url;  // none: the query fails
};

inline From settings_page() { return {"settings", kSettingsPage}; }
inline From introduction_page() { return {"onboarding", kIntroductionPage}; }

// What one call gave: its answers (exactly one when all is well) and how the
// caller check's URL query was used.
struct Sent {
    bool taken = false;  // invoke_handler took the call
    std::vector<Result<shell::Json>> answers;
    int url_queries = 0;
    bool url_query_on_main = false;

    // The one answer as the page gets it: the JSON text, or "failure: <text>".
    std::string answer() const {
        if (answers.size() != 1) return "answered " + std::to_string(answers.size()) + " times";
        if (!answers[0]) return "failure: " + answers[0].error();
        return answers[0]->dump();
    }
};

class PageCalls : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<preferences::Settings>(dir / "preferences.json", preferences::PreferencesMap{});
        app.manage(settings);
        updates = std::make_shared<updates::Updates>();
        app.manage(updates);
        introduction = std::make_shared<onboarding::Onboarding>(dir.path(), std::set<std::string>{});
        app.manage(introduction);
        ASSERT_TRUE(create_tray(app, false));
    }

    // Sends the call through the shell's routing, as the backend does, and
    // waits for the answer of a task.
    Sent send(const std::string& command, shell::Json args = shell::Json::object(), From from = settings_page()) {
        struct Shared {
            std::mutex mutex;
            Sent sent;
        };
        auto shared = std::make_shared<Shared>();
        shell::PageCall call;
        call.command = command;
        call.args = std::move(args);
        call.caller.label = from.label;
        auto* handle = &app;
        call.caller.url = [shared, handle, url = from.url]() -> Result<std::string> {
            std::lock_guard lock(shared->mutex);
            shared->sent.url_queries++;
            shared->sent.url_query_on_main = handle->on_main_thread();
            if (!url) return fail("the web view has gone");
            return *url;
        };
        call.reply = shell::PageReply([shared](Result<shell::Json> answer) {
            std::lock_guard lock(shared->mutex);
            shared->sent.answers.push_back(std::move(answer));
        });
        shell::route_page_call(app, [&](shell::App& a, shell::PageCall& c) {
            shared->sent.taken = invoke_handler(a, c);
            return shared->sent.taken;
        }, std::move(call));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            app.run_pending();
            {
                std::lock_guard lock(shared->mutex);
                if (!shared->sent.answers.empty() || std::chrono::steady_clock::now() > until) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard lock(shared->mutex);
        return shared->sent;
    }

    void sign_in(const std::string& account) {
        std::lock_guard lock(settings->accounts.mutex);
        settings->accounts.value.account = account;
    }
    preferences::PreferencesMap memory() {
        std::lock_guard lock(settings->accounts.mutex);
        return settings->accounts.value.preferences;
    }
    bool startup_checked() { return *app.tray().item_checked(StartupItem{}.id); }

    testing::TempDir dir;
    fake::FakeApp app{dir.path()};
    std::shared_ptr<preferences::Settings> settings;
    std::shared_ptr<updates::Updates> updates;
    std::shared_ptr<onboarding::Onboarding> introduction;
};

}  // namespace halyx_desktop::test_support
