// The local pages' command bridge on the real backend: the injected script,
// the script message handler with reply, the answers a page receives, and the
// access check of the built-in commands.
#include <gtest/gtest.h>

#include "pump.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "context/context.h"
#include "desktop/windows.h"
#include "desktop_app.h"
#include "onboarding/onboarding.h"
#include "preferences/settings.h"
#include "support/files.h"
#include "support/process.h"
#include "shell/gtk/gtk_windows.h"

using namespace halyx_desktop;
using namespace std::chrono_literals;
using halyx_desktop::testing::pump_until;
using shell::gtk::GtkWindows;

namespace {

// A real application whose handler holds the calls named "hold" unanswered
// and gives the rest to the application's own dispatcher.
void on_desktop(std::vector<shell::PageReply>& held, const std::function<void(shell::App&, GtkWindows&)>& body) {
    halyx_desktop::testing::on_desktop(body, [&held](shell::App& app, shell::PageCall& call) {
        if (call.command != "hold") return invoke_handler(app, call);
        held.push_back(call.reply);
        return true;
    });
}

// Runs an async function body in the page and returns what it returned,
// or the failure of the evaluation.
std::string run_in_page(WebKitWebView* view, const std::string& body) {
    struct Outcome {
        bool done = false;
        std::string text;
    };
    auto outcome = std::make_shared<Outcome>();
    auto* keep = new std::shared_ptr<Outcome>(outcome);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> self(static_cast<std::shared_ptr<Outcome>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                gchar* text = jsc_value_to_string(value);
                (*self)->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                (*self)->text = std::string("evaluation failed: ") + (error ? error->message : "");
                if (error) g_error_free(error);
            }
            (*self)->done = true;
        },
        keep);
    EXPECT_TRUE(pump_until([&] { return outcome->done; }, 30s)) << body;
    return outcome->text;
}

// What invoke gave the page: {"ok": answer} or {"error": text, "type": typeof}.
const char* const kInvoke = R"(
    try {
        return JSON.stringify({ok: await window.__HALYX__.invoke(command, args)});
    } catch (e) {
        return JSON.stringify({error: e, type: typeof e});
    })";

nlohmann::ordered_json invoke(WebKitWebView* view, const std::string& command, const std::string& args = "undefined") {
    const std::string body = "const command = " + nlohmann::json(command).dump() + "; const args = " + args + ";" + kInvoke;
    return nlohmann::ordered_json::parse(run_in_page(view, body), nullptr, false);
}

bool loaded(WebKitWebView* view) {
    return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
}

nlohmann::ordered_json failure(const std::string& text) { return {{"error", text}, {"type", "string"}}; }

}  // namespace

TEST(PageBridge, ASettingsPageCallsCommandsAndTheMainWindowHasNoBridge) {
    std::vector<shell::PageReply> held;
    on_desktop(held, [](shell::App& app, GtkWindows& windows) {
        ASSERT_TRUE(windows.build(settings_window_spec()));
        WebKitWebView* settings = windows.web_view("settings");
        ASSERT_TRUE(pump_until([&] { return loaded(settings); }));

        // The bridge with the facility modules, frozen after them.
        EXPECT_EQ(run_in_page(settings, "return String(Object.isFrozen(window.__HALYX__)) + ' ' + "
                                        "String(Object.getOwnPropertyDescriptor(window, '__HALYX__').writable) + ' ' + "
                                        "Object.keys(window.__HALYX__).join();"),
                  "true false invoke,autostart,opener,updater");

        // An answer, parsed, with the command's key order.
        auto view = invoke(settings, "desktop_settings");
        ASSERT_TRUE(view.contains("ok")) << view.dump();
        std::vector<std::string> keys;
        for (const auto& [key, value] : view["ok"].items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"alertsPaused", "user", "preferences", "connection", "unread",
                                                  "startup", "startupManaged", "updatesManaged", "updateMessage",
                                                  "updateReady", "updateBusy", "updateProgress", "updateConfigured",
                                                  "version"}));
        EXPECT_EQ(view["ok"]["version"], app.context().identity.version.to_string());
        EXPECT_EQ(view["ok"]["user"], nullptr);

        // Failure texts arrive as plain strings: a caller check, a task's
        // answer, the bridge's own refusals.
        EXPECT_EQ(invoke(settings, "onboarding_state"), failure("This action is only available in desktop setup"));
        EXPECT_EQ(invoke(settings, "desktop_action", R"({action: "Mute"})"), failure("Unknown desktop action"));
        EXPECT_EQ(invoke(settings, "desktop_action", "{}"),
                  failure("Invalid argument action for command desktop_action: missing"));
        EXPECT_EQ(invoke(settings, "Desktop_settings"), failure("Command Desktop_settings not found"));
        EXPECT_EQ(invoke(settings, "desktop_settings", "7"), failure("Could not read the command call"));
        EXPECT_EQ(run_in_page(settings, R"(
            try { await window.webkit.messageHandlers.halyx.postMessage({command: "desktop_settings"}); return "answered"; }
            catch (e) { return e.message; })"),
                  "Could not read the command call");
        // Built-in commands through the same bridge, behind the access table:
        // the window's own state answered, a command no grant reaches refused.
        const nlohmann::ordered_json view_size = {
            {"width", gtk_widget_get_allocated_width(GTK_WIDGET(settings))},
            {"height", gtk_widget_get_allocated_height(GTK_WIDGET(settings))}};
        EXPECT_EQ(view_size, nlohmann::ordered_json({{"width", 760}, {"height", 850}}));
        EXPECT_EQ(invoke(settings, "window.inner_size"), nlohmann::ordered_json({{"ok", view_size}}));
        EXPECT_EQ(run_in_page(settings, "return JSON.stringify({width: innerWidth, height: innerHeight});"),
                  view_size.dump());
        EXPECT_EQ(run_in_page(settings, R"(
            try { await window.__HALYX__.autostart.enable(); return "answered"; } catch (e) { return e; })"),
                  "Command autostart.enable not allowed");

        // The same window once its page has left the local scheme (its
        // navigation rule set aside for the test): the same calls are
        // refused, also from the local host over http(s), which nothing
        // serves but a proxy could answer for.
        const gulong rule = g_signal_handler_find(settings, G_SIGNAL_MATCH_ID,
                                                  g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                                  nullptr, nullptr, nullptr);
        ASSERT_NE(rule, 0u);
        g_signal_handler_block(settings, rule);
        for (const std::string elsewhere : {"https://halyx.test/", "http://app.halyx.invalid/settings.html"}) {
            webkit_web_view_load_html(settings, "<p>elsewhere</p>", elsewhere.c_str());
            ASSERT_TRUE(pump_until([&] {
                return loaded(settings) && std::string(webkit_web_view_get_uri(settings)) == elsewhere;
            }));
            EXPECT_EQ(invoke(settings, "window.inner_size"), failure("Command window.inner_size not allowed"))
                << elsewhere;
            EXPECT_EQ(invoke(settings, "desktop_settings"),
                      failure("This action is only available in desktop settings"))
                << elsewhere;
        }
        g_signal_handler_unblock(settings, rule);

        // The main window's pages: no bridge at all.
        shell::WindowSpec main;
        main.label = "main";
        main.url = "about:blank";
        ASSERT_TRUE(windows.build(main));
        WebKitWebView* remote = windows.web_view("main");
        ASSERT_TRUE(pump_until([&] { return loaded(remote); }));
        EXPECT_EQ(run_in_page(remote, "return typeof window.__HALYX__ + ' ' + "
                                      "typeof (window.webkit && window.webkit.messageHandlers.halyx);"),
                  "undefined undefined");

        // All of it ran in web processes confined by bubblewrap.
        const auto processes = halyx_desktop::testing::web_processes_below(getpid());
        EXPECT_FALSE(processes.empty());
        for (const auto& p : processes) EXPECT_TRUE(p.confined) << "web process " << p.pid << " runs unconfined";
    });
}

TEST(PageBridge, CallsStillWaitingAreAnsweredWhenTheWindowGoesOrTheApplicationEnds) {
    std::vector<shell::PageReply> held;
    on_desktop(held, [&held](shell::App&, GtkWindows& windows) {
        const char* const kStart = R"(
            window.outcome = null;
            window.__HALYX__.invoke("hold").then(
                (v) => { window.outcome = JSON.stringify({ok: v}); },
                (e) => { window.outcome = JSON.stringify({error: e, type: typeof e}); });
            return "started";)";
        auto outcome = [](WebKitWebView* view) {
            std::string text;
            pump_until([&] {
                text = run_in_page(view, "return window.outcome;");
                return text != "null";
            }, 20s);
            return nlohmann::ordered_json::parse(text, nullptr, false);
        };

        // The window is destroyed while the call waits. Its web view is
        // moved to another window first, so that the page lives on to tell.
        ASSERT_TRUE(windows.build(settings_window_spec()));
        WebKitWebView* view = windows.web_view("settings");
        ASSERT_TRUE(pump_until([&] { return loaded(view); }));
        ASSERT_EQ(run_in_page(view, kStart), "started");
        ASSERT_TRUE(pump_until([&] { return held.size() == 1; }));
        GtkWidget* keeper = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(GTK_WIDGET(view))), GTK_WIDGET(view));
        gtk_container_add(GTK_CONTAINER(keeper), GTK_WIDGET(view));
        g_object_unref(view);
        gtk_widget_show_all(keeper);
        gtk_widget_destroy(windows.toplevel("settings"));
        EXPECT_FALSE(windows.exists("settings"));
        EXPECT_EQ(outcome(view), failure("The window closed before the command finished"));
        // The task's late answer goes nowhere.
        held[0].ok("late");
        halyx_desktop::testing::pump_for(200ms);
        EXPECT_EQ(outcome(view), failure("The window closed before the command finished"));
        gtk_widget_destroy(keeper);

        // The application ends while a call waits.
        ASSERT_TRUE(windows.build(settings_window_spec()));
        view = windows.web_view("settings");
        ASSERT_TRUE(pump_until([&] { return loaded(view); }));
        ASSERT_EQ(run_in_page(view, kStart), "started");
        ASSERT_TRUE(pump_until([&] { return held.size() == 2; }));
        windows.close_bridges();
        EXPECT_EQ(outcome(view), failure("The window closed before the command finished"));
        // Tasks end before the application does.
        held.clear();
    });
}

TEST(PageBridge, TheIntroductionPageFinishesTheIntroduction) {
    halyx_desktop::testing::TempDir temp;
    setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
    std::vector<shell::PageReply> held;
    on_desktop(held, [&](shell::App& app, GtkWindows& windows) {
        app.manage(std::make_shared<preferences::Settings>(temp / "preferences.json", preferences::PreferencesMap{}));
        auto state = std::make_shared<onboarding::Onboarding>(temp.path(), std::set<std::string>{"u0"});
        state->session_user.value = service::User{"u1", "Ada"};
        state->active.value = true;
        app.manage(state);
        shell::WindowSpec main;
        main.label = "main";
        main.url = "about:blank";
        main.visible = false;
        ASSERT_TRUE(windows.build(main));
        ASSERT_TRUE(windows.build(onboarding_window_spec()));
        WebKitWebView* page = windows.web_view("onboarding");
        ASSERT_TRUE(pump_until([&] { return loaded(page); }));

        EXPECT_EQ(invoke(page, "onboarding_state")["ok"].dump(),
                  R"({"name":"Ada","startAtSignIn":true,"startupManaged":false})");
        EXPECT_EQ(invoke(page, "finish_onboarding", "{startAtSignIn: false}").dump(), R"({"ok":null})");
        EXPECT_EQ(halyx_desktop::testing::read_text(temp / "onboarding.json"), R"({"completed":["u0","u1"]})");
        EXPECT_FALSE(state->active.value);
        EXPECT_FALSE(*windows.is_visible("onboarding"));
        EXPECT_TRUE(*windows.is_visible("main"));
    });
    unsetenv("XDG_CONFIG_HOME");
}
