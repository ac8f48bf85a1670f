// An application on the fake shell with the state a notification needs: the
// preferences state, the icon record, a registered notifier, a hidden main
// window, a signed-in session cookie and a thread that plays the main thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fake_shell/fake_app.h"
#include "desktop/records.h"
#include "preferences/settings.h"

namespace halyx_desktop::test_support {

// The cookie name that set_session stores the session value under.
inline constexpr const char* kSessionCookie = "better-auth.session_token";

// Polls every 2 ms for up to five seconds and tries once more after the deadline. It returns false
// only if that last try also fails.
template <class Pred>
inline bool wait_for(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

class NotificationFixture : public ::testing::Test {
protected:
    // The preferences, icon record, notifier id, hidden main window and session cookie are all in
    // place before the main thread starts.
    void SetUp() override {
        settings = std::make_shared<preferences::Settings>("/nowhere/preferences.json",
                                                           preferences::PreferencesMap{});
        app.manage(settings);
        app.manage(std::make_shared<NotificationIcon>(NotificationIcon{"/data/notification-icon.png"}));
        app.notifier_.app_id = "test.halyx";
        shell::WindowSpec main;
        main.label = "main";
        main.url = "https://halyx.test/sign-in";
        main.visible = false;
        ASSERT_TRUE(app.windows_.build(main));
        set_session("s1");
        app.start_main_thread();
    }

    // Replaces the whole cookie list with this single cookie, under the cookie store's mutex.
    void set_session(const std::string& value) {
        std::lock_guard lock(app.cookies_.mutex);
        shell::Cookie c;
        c.name = kSessionCookie;
        c.value = value;
        c.domain = "halyx.test";
        c.path = "/";
        app.cookies_.cookies = {c};
    }
    // Passing nullopt clears the audience, and the write is made under that setting's mutex.
    void set_audience(std::optional<std::string> audience) {
        std::lock_guard lock(settings->audience.mutex);
        settings->audience.value = std::move(audience);
    }
    std::size_t posted() {
        std::lock_guard lock(app.notifier_.mutex);
        return app.notifier_.posted.size();
    }
    // The callback is copied under the notifier's mutex and called after the lock is released, so
    // it runs without holding that mutex. at() throws for an index that was never posted.
    void answer(std::size_t index, shell::NotificationAnswer a) {
        std::function<void(shell::NotificationAnswer)> callback;
        {
            std::lock_guard lock(app.notifier_.mutex);
            callback = app.notifier_.answers.at(index);
        }
        callback(a);
    }
    std::vector<std::string> window_calls() { return app.windows_.calls_snapshot(); }
    // Counts exact matches in one snapshot of the window calls.
    std::size_t count_calls(const std::string& call) {
        auto calls = window_calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    // An empty string when the fake windows report no URL for "main".
    std::string main_url() { return app.windows_.url("main").value_or(""); }

    fake::FakeApp app;
    std::shared_ptr<preferences::Settings> settings;
};

}  // namespace halyx_desktop::test_support
