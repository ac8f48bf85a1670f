// The libnotify backend against a real notification server (dunst).
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "context/context.h"
#include "desktop/app_menu.h"
#include "desktop/records.h"
#include "desktop/tray.h"
#include "notify_calls.h"
#include "notifications/notification.h"
#include "shell/gtk/gtk_app.h"

using namespace halyx_desktop;
using namespace std::chrono_literals;

namespace {

using halyx_desktop::testing::run_command;
using halyx_desktop::testing::wait_until;

int displayed() { return std::atoi(run_command("dunstctl count displayed").c_str()); }

struct Outcome {
    bool posted = false;
    std::string post_error;
    bool shown = false;
    std::optional<shell::NotificationAnswer> answer;
    std::string history;
};

// Posts one notification from a worker thread while the GTK loop runs,
// lets `answer_command` answer it in dunst, and records what came back.
Outcome post_and_answer(const std::string& answer_command,
                        const std::string& body = "Ana asked you to review") {
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    Outcome outcome;
    shell::AppBuilder builder;
    builder.setup([&](shell::App& app) -> Status {
        // As set-up registers it.
        if (Status st = app.notifier().set_notifying_application(app.context().config.identifier); !st)
            return st;
        std::thread([&app, &outcome, answer_command, body] {
            std::promise<shell::NotificationAnswer> answered;
            auto answer = answered.get_future();
            std::atomic<int> calls{0};
            shell::NativeNotification n{"5f0c6b1e-8d3a-4c2f-9b7e-1a2b3c4d5e6f", "Review requested",
                                        body, "/nonexistent/notification-icon.png"};
            Status posted = app.notifier().post(n, [&](shell::NotificationAnswer a) {
                if (calls++ == 0) answered.set_value(a);
            });
            outcome.posted = posted.ok();
            if (!posted) outcome.post_error = posted.error();
            if (posted) {
                outcome.shown = wait_until([] { return displayed() == 1; });
                run_command(answer_command);
                if (answer.wait_for(10s) == std::future_status::ready) outcome.answer = answer.get();
                // dunst keeps a clicked notification open; closing it moves it
                // to the history and sends a close that must not answer again.
                run_command("dunstctl close-all");
                wait_until([] { return displayed() == 0; });
                std::this_thread::sleep_for(200ms);
                if (calls != 1) outcome.answer.reset();
                outcome.history = run_command("dunstctl history");
            }
            app.exit(0);
        }).detach();
        return success();
    });
    EXPECT_TRUE(backend.build(std::move(builder), *context::build_context({})).ok());
    EXPECT_EQ(backend.run(), 0);
    return outcome;
}

}  // namespace

TEST(GtkNotifier, ClickOnTheNotificationAnswersClickedOnce) {
    auto outcome = post_and_answer("dunstctl action 0");
    ASSERT_TRUE(outcome.posted) << outcome.post_error;
    EXPECT_TRUE(outcome.shown);
    EXPECT_EQ(outcome.answer, shell::NotificationAnswer::Clicked);
    EXPECT_NE(outcome.history.find("Review requested"), std::string::npos) << outcome.history;
    EXPECT_NE(outcome.history.find("Ana asked you to review"), std::string::npos);
    EXPECT_NE(outcome.history.find("/nonexistent/notification-icon.png"), std::string::npos);
}

// The service's texts are plain text. A server that reads bodies as markup
// must show them as sent: no parse failure on "<", no hidden text, and no
// link that never passed the link check.
TEST(GtkNotifier, BodyShowsAsSentOnAServerThatReadsMarkup) {
    ASSERT_NE(run_command("gdbus call --session --dest org.freedesktop.Notifications "
                          "--object-path /org/freedesktop/Notifications "
                          "--method org.freedesktop.Notifications.GetCapabilities")
                  .find("'body-markup'"),
              std::string::npos);
    const std::string body =
        R"(Due: x < y & z <span size="1">small print</span> <a href="https://elsewhere.example/">open</a>)";
    auto outcome = post_and_answer("dunstctl close", body);
    ASSERT_TRUE(outcome.posted) << outcome.post_error;

    // What dunst shows: its message (the summary in bold, a line break, the
    // body) read as Pango markup.
    auto history = nlohmann::json::parse(outcome.history, nullptr, false);
    ASSERT_FALSE(history.is_discarded()) << outcome.history;
    std::string message;
    for (const auto& n : history["data"][0])
        if (n["summary"]["data"] == "Review requested") message = n["message"]["data"];
    const auto line_break = message.find('\n');
    ASSERT_NE(line_break, std::string::npos) << outcome.history;
    char* shown = nullptr;
    GError* error = nullptr;
    const bool parsed = pango_parse_markup(message.c_str() + line_break + 1, -1, 0, nullptr, &shown,
                                           nullptr, &error);
    EXPECT_TRUE(parsed) << (error ? error->message : "") << "\n" << message;
    if (parsed) {
        EXPECT_EQ(std::string(shown), body);
    }
    g_free(shown);
    g_clear_error(&error);
}

TEST(GtkNotifier, ClosingTheNotificationAnswersDismissed) {
    auto outcome = post_and_answer("dunstctl close");
    ASSERT_TRUE(outcome.posted) << outcome.post_error;
    EXPECT_TRUE(outcome.shown);
    EXPECT_EQ(outcome.answer, shell::NotificationAnswer::Dismissed);
}

TEST(GtkNotifier, ClickedNotificationBringsTheHiddenMainWindowForward) {
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    bool shown = false;
    bool came_forward = false;
    shell::AppBuilder builder;
    builder.setup([&](shell::App& app) -> Status {
        if (Status st = app.notifier().set_notifying_application(app.context().config.identifier); !st) return st;
        app.manage(std::make_shared<NotificationIcon>(NotificationIcon{"/nonexistent/icon.png"}));
        shell::WindowSpec main;
        main.label = "main";
        main.url = "about:blank";
        main.visible = false;
        if (Status st = app.windows().build(main); !st) return st;
        // A test notification: no target, so a click only brings the application forward.
        if (Status st = notifications::spawn_notification_thread(app, "Test", "Hello", std::nullopt); !st)
            return st;
        std::thread([&app, &shown, &came_forward] {
            shown = wait_until([] { return displayed() == 1; });
            run_command("dunstctl action 0");
            came_forward = wait_until([&app] {
                auto visible = app.windows().is_visible("main");
                return visible && *visible;
            });
            // Showing is the first step of coming forward; let the focus
            // steps finish before the loop ends, since a task still waiting
            // for the main thread would keep the process from exiting.
            std::this_thread::sleep_for(500ms);
            app.exit(0);
        }).detach();
        return success();
    });
    ASSERT_TRUE(backend.build(std::move(builder), *context::build_context({})).ok());
    EXPECT_EQ(backend.run(), 0);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(came_forward);
}

// Servers list the application by the name each notification carries (dunst's
// history, xfce4-notifyd's per-application settings) and take its icon and
// settings from the desktop entry the hint names: the product's name and its
// identifier, the same for every notification, as the notice of a failed
// start names it too.
TEST(GtkNotifier, NotificationsNameTheProductAndItsDesktopEntry) {
    halyx_desktop::testing::NotifyCalls monitor;
    ASSERT_TRUE(monitor.watching());
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    bool shown = false;
    std::string history;
    shell::AppBuilder builder;
    builder.setup([&](shell::App& app) -> Status {
        // Set-up's registration, then the tray menu's test notification.
        if (Status st = build_app_menu(app); !st) return st;
        on_tray_menu_event(app, "test");
        std::thread([&app, &shown, &history] {
            shown = wait_until([] { return displayed() == 1; });
            run_command("dunstctl close-all");
            wait_until([] { return displayed() == 0; });
            history = run_command("dunstctl history");
            app.exit(0);
        }).detach();
        return success();
    });
    ASSERT_TRUE(backend.build(std::move(builder), *context::build_context({})).ok());
    EXPECT_EQ(backend.run(), 0);
    ASSERT_TRUE(shown);

    auto shown_by_dunst = nlohmann::json::parse(history, nullptr, false);
    ASSERT_FALSE(shown_by_dunst.is_discarded()) << history;
    bool found = false;
    for (const auto& n : shown_by_dunst["data"][0]) {
        if (n["summary"]["data"] != "Halyx notifications are ready") continue;
        found = true;
        EXPECT_EQ(n["appname"]["data"], "Halyx") << history;
    }
    EXPECT_TRUE(found) << history;

    bool called = false;
    for (const auto& call : monitor.stop()) {
        if (call.summary != "Halyx notifications are ready") continue;
        called = true;
        EXPECT_EQ(call.app_name, "Halyx");
        EXPECT_EQ(call.desktop_entry, "app.halyxware.desktop") << monitor.printed();
    }
    EXPECT_TRUE(called) << monitor.printed();
}
