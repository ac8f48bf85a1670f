/*
 * Tests the introduction flow against the fake shell: `maybe_show_onboarding` decides from the
 * signed-in user whether to open, reload, leave or close the introduction window.
 * `close_onboarding`, `open_introduction` (the tray's "Getting started"), `open_onboarding_window`
 * and `bring_app_forward` decide which window comes forward. The `Flow` fixture registers settings
 * and an `Onboarding` state whose one completed account is "finished", builds a visible main
 * window, then clears the call log so that each test sees only its own window calls. Many checks
 * compare the exact sequence of calls recorded by the fake. The last test probes the state's
 * mutexes from another thread during every window call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "fake_shell/fake_app.h"
#include "desktop/windows.h"
#include "onboarding/flow.h"
#include "onboarding/forward.h"
#include "onboarding/onboarding.h"
#include "preferences/settings.h"

using namespace halyx_desktop;
using onboarding::Onboarding;

namespace {

// An application right after set-up: the state records and a visible main window.
struct Flow : ::testing::Test {
    fake::FakeApp app;
    std::shared_ptr<preferences::Settings> settings;
    std::shared_ptr<Onboarding> state;

    void SetUp() override {
        // Settings start with an empty preferences map, and the introduction state with "finished"
        // as its one completed account.
        settings = std::make_shared<preferences::Settings>("/nonexistent/preferences.json",
                                                           preferences::PreferencesMap{});
        app.manage(settings);
        state = std::make_shared<Onboarding>("/nonexistent", std::set<std::string>{"finished"});
        app.manage(state);
        auto start = url::parse("https://halyx.test/sign-in");
        // Builds the visible main window on the sign-in page, with that page's origin.
        ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
        // Drops the calls made while building, so the tests compare only their own.
        app.windows_.calls.clear();
    }

    // These readers take the same mutexes as the code under test.
    bool active() {
        std::lock_guard lock(state->active.mutex);
        return state->active.value;
    }
    std::optional<std::string> user() {
        std::lock_guard lock(state->session_user.mutex);
        if (!state->session_user.value) return std::nullopt;
        return state->session_user.value->id;
    }
    std::string status() {
        std::lock_guard lock(settings->connection.mutex);
        return settings->connection.value;
    }
    fake::FakeWindow& window(const std::string& label) { return app.windows_.windows.at(label); }
    bool exists(const std::string& label) { return app.windows_.exists(label); }

    // The window calls without the text-size ones, which signing in makes too.
    std::vector<std::string> calls_without_zoom() {
        std::vector<std::string> out;
        for (const auto& c : app.windows_.calls)
            if (c.rfind("set_zoom ", 0) != 0) out.push_back(c);
        return out;
    }
    // The window calls from the first one named on.
    std::vector<std::string> calls_from(const std::string& first) {
        const auto& calls = app.windows_.calls;
        // When `first` is absent, `find` returns `end` and the result is empty.
        return {std::find(calls.begin(), calls.end(), first), calls.end()};
    }

    static service::User person(std::string id, bool must_change = false) {
        // The third field marks a user who must change their password.
        return service::User{std::move(id), "Some One", must_change};
    }
};

}  // namespace

TEST_F(Flow, FirstCheckOpensTheIntroductionAndHidesMain) {
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u1")));
    EXPECT_EQ(user(), "u1");
    EXPECT_TRUE(active());
    ASSERT_TRUE(exists("onboarding"));
    EXPECT_EQ(window("onboarding").spec.title, "Welcome to Halyx");
    EXPECT_EQ(window("onboarding").spec.width, 1040);
    EXPECT_TRUE(window("onboarding").visible);
    EXPECT_FALSE(window("main").visible);
    // Built, then zoomed, then its close handler; main hidden last.
    EXPECT_EQ(calls_from("build onboarding"),
              (std::vector<std::string>{"build onboarding", "set_zoom main", "set_zoom onboarding",
                                        "on_window_event onboarding", "hide main"}));

    // Closing only hides it, page and all; while active, bringing the
    // application forward shows it as it was.
    EXPECT_FALSE(app.windows_.request_close("onboarding"));
    EXPECT_FALSE(window("onboarding").visible);
    EXPECT_FALSE(window("onboarding").unloaded);
    EXPECT_TRUE(active());
    onboarding::bring_app_forward(app);
    EXPECT_TRUE(window("onboarding").visible);
    EXPECT_TRUE(window("onboarding").focused);
    EXPECT_FALSE(window("main").visible);
}

// For the same user, a hidden introduction stays hidden and no window call is made at all.
TEST_F(Flow, SameUserAgainLeavesAHiddenIntroductionHidden) {
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u1")));
    ASSERT_TRUE(app.windows_.hide("onboarding"));
    app.windows_.calls.clear();
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u1")));
    EXPECT_TRUE(app.windows_.calls.empty());
    EXPECT_FALSE(window("onboarding").visible);
}

// A different user reloads the hidden introduction for the new session and shows it again over
// main.
TEST_F(Flow, AnotherUserReloadsAndShowsTheIntroduction) {
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u1")));
    ASSERT_TRUE(app.windows_.hide("onboarding"));
    ASSERT_TRUE(app.windows_.show("main"));
    app.windows_.calls.clear();
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u2")));
    EXPECT_EQ(user(), "u2");
    // No unminimize when re-opening.
    EXPECT_EQ(calls_without_zoom(), (std::vector<std::string>{"reload onboarding", "show onboarding",
                                                              "set_focus onboarding", "hide main"}));
    EXPECT_TRUE(window("onboarding").visible);
    EXPECT_FALSE(window("main").visible);
}

// A finished account is recorded as the session user but does not activate the introduction.
TEST_F(Flow, FinishedAccountChangesNoWindow) {
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("finished")));
    EXPECT_EQ(user(), "finished");
    EXPECT_FALSE(active());
    EXPECT_EQ(calls_without_zoom(), std::vector<std::string>{});
    EXPECT_TRUE(window("main").visible);
}

// A user who must change their password clears the session: the introduction closes and main comes
// forward focused.
TEST_F(Flow, UserWhoMustChangePasswordCountsAsSignedOut) {
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u1")));
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u1", true)));
    EXPECT_EQ(user(), std::nullopt);
    EXPECT_FALSE(active());
    EXPECT_FALSE(window("onboarding").visible);
    EXPECT_TRUE(window("main").visible);
    EXPECT_TRUE(window("main").focused);
}

TEST_F(Flow, SigningOutBringsMainForwardOnlyFromAVisibleActiveIntroduction) {
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u1")));
    // Called while the introduction is visible and active, so main is shown and the page unloaded.
    onboarding::close_onboarding(app);
    EXPECT_EQ(user(), std::nullopt);
    EXPECT_FALSE(active());
    EXPECT_FALSE(window("onboarding").visible);
    EXPECT_TRUE(window("onboarding").unloaded);  // nothing shows it before a reload
    EXPECT_TRUE(window("main").visible);

    // Hidden introduction: both windows stay as they are.
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u1")));
    ASSERT_TRUE(app.windows_.hide("onboarding"));
    onboarding::close_onboarding(app);
    EXPECT_FALSE(active());
    EXPECT_FALSE(window("onboarding").visible);
    EXPECT_FALSE(window("main").visible);

    // A failure to ask the visibility counts as not visible.
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u2")));
    // Makes the visibility query fail for this last case.
    app.windows_.fail_ops = {"is_visible"};
    onboarding::close_onboarding(app);
    EXPECT_FALSE(window("onboarding").visible);
    EXPECT_FALSE(window("main").visible);
}

// Signed out, "Getting started" only shows a status text and brings main forward; no window is
// built.
TEST_F(Flow, GettingStartedWhileSignedOutShowsTheTextAndMain) {
    ASSERT_TRUE(app.windows_.hide("main"));
    onboarding::open_introduction(app);
    EXPECT_EQ(status(), "Sign in to Halyx to open the introduction");
    EXPECT_FALSE(active());
    EXPECT_FALSE(exists("onboarding"));
    EXPECT_TRUE(window("main").visible);
    EXPECT_TRUE(window("main").focused);
}

// The tray opens the introduction even for an account that has finished it.
TEST_F(Flow, GettingStartedOpensForAFinishedAccountToo) {
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("finished")));
    onboarding::open_introduction(app);
    EXPECT_TRUE(active());
    EXPECT_TRUE(window("onboarding").visible);
    // The status text returns to "Connecting" once the introduction opens.
    EXPECT_EQ(status(), "Connecting");
}

TEST_F(Flow, WindowFailuresLeaveTheFlagSetAndMainAsItWas) {
    struct Case {
        bool existing;
        std::string failing;
        std::string text;
    };
    const Case cases[] = {
        {true, "reload", "Cannot reload desktop setup"},
        {true, "show", "Cannot open desktop setup"},
        {false, "build", "Cannot open desktop setup: build failed"},
    };
    for (const auto& c : cases) {
        app.windows_.fail_ops.clear();
        // Removes the window so that the build case starts without one.
        app.windows_.windows.erase("onboarding");
        ASSERT_TRUE(app.windows_.show("main"));
        {
            // Cleared before each case, so that the flag being set after the failure is seen.
            std::lock_guard lock(state->active.mutex);
            state->active.value = false;
        }
        {
            std::lock_guard lock(state->session_user.mutex);
            state->session_user.value = person("u1");
        }
        // A hidden existing window sends the open down the reload-and-show path; without one, it
        // builds.
        if (c.existing) {
            ASSERT_TRUE(app.windows_.build(onboarding_window_spec()));
            ASSERT_TRUE(app.windows_.hide("onboarding"));
        }
        app.windows_.fail_ops = {c.failing};
        Status opened = onboarding::open_onboarding_window(app);
        ASSERT_FALSE(opened) << c.failing;
        EXPECT_EQ(opened.error(), c.text);
        // The flag is set before the window work and stays set when that work fails; main keeps
        // its state.
        EXPECT_TRUE(active()) << c.failing;
        EXPECT_TRUE(window("main").visible) << c.failing;

        // The tray's "Getting started" shows the text and brings forward
        // what there is: the introduction window when it exists.
        app.windows_.fail_ops.clear();
        // With the failures cleared, the tray's "Getting started" opens what the failed attempt
        // could not.
        onboarding::open_introduction(app);
        EXPECT_EQ(status(), "Connecting");
        EXPECT_TRUE(window("onboarding").visible);
    }
}

TEST_F(Flow, BringForwardTriesEveryStep) {
    ASSERT_TRUE(app.windows_.hide("main"));
    app.windows_.calls.clear();
    // Both failing steps are still followed by focus; no failure ends the sequence.
    app.windows_.fail_ops = {"show", "unminimize"};
    onboarding::bring_app_forward(app);
    EXPECT_EQ(app.windows_.calls,
              (std::vector<std::string>{"show main", "unminimize main", "set_focus main"}));
    EXPECT_TRUE(window("main").focused);
}

// Without a main window, bringing the application forward makes no window call.
TEST(FlowWithoutWindows, BringForwardWithNoWindowDoesNothing) {
    fake::FakeApp app;
    onboarding::bring_app_forward(app);
    EXPECT_TRUE(app.windows_.calls.empty());
}

// Every window operation of the flow happens while no lock of the
// introduction state is held (looked at from another thread).
TEST_F(Flow, NoLockIsHeldAcrossWindowWork) {
    // Collects each window call made while any of the probed mutexes was held.
    std::vector<std::string> held;
    app.windows_.before_call = [&](const std::string& call) {
        // The probe runs on another thread because `try_lock` on a `std::mutex` the caller owns is
        // undefined; `wait` blocks the window call until the probe ends.
        std::async(std::launch::async, [&] {
            for (std::mutex* m : {&state->active.mutex, &state->session_user.mutex,
                                  &state->completed.mutex, &settings->accounts.mutex}) {
                if (m->try_lock())
                    m->unlock();
                else
                    held.push_back(call);
            }
        }).wait();
    };
    // The sequence covers every path above, signed out and in, so that each window call is probed.
    onboarding::open_introduction(app);  // signed out
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u1")));
    onboarding::bring_app_forward(app);
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u2")));
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("u2")));
    onboarding::close_onboarding(app);
    ASSERT_TRUE(onboarding::maybe_show_onboarding(app, person("finished")));
    onboarding::open_introduction(app);
    onboarding::bring_app_forward(app);
    // Guards against an empty `held` because too few window calls ran.
    EXPECT_GT(app.windows_.calls.size(), 20u);
    EXPECT_EQ(held, std::vector<std::string>{});
}
