// The two local pages in the engine that shows them: served from the real
// local-page scheme into real web views, driven by script. A stub command
// bridge, installed at document start, answers their calls as each test
// scripts it; without it the pages must fall back to their fixed texts.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "context/assets.h"
#include "desktop/app_menu.h"
#include "desktop/windows.h"
#include "desktop_app.h"
#include "onboarding/flow.h"
#include "onboarding/forward.h"
#include "onboarding/onboarding.h"
#include "preferences/alerts.h"
#include "preferences/settings.h"
#include "pump.h"
#include "shell/gtk/gtk_windows.h"

using namespace halyx_desktop;
using namespace std::chrono_literals;
using halyx_desktop::testing::evaluate;
using halyx_desktop::testing::on_desktop;
using halyx_desktop::testing::pump_for;
using halyx_desktop::testing::pump_until;
using halyx_desktop::testing::save_screenshot;
using halyx_desktop::testing::wait_for;
using nlohmann::json;
using shell::gtk::GtkWindows;

namespace {

// Collects the page's uncaught errors and unhandled rejections.
constexpr const char* kErrorRecorder = R"js(
window.__errors = [];
window.addEventListener("error", (e) => window.__errors.push(String(e.message)));
window.addEventListener("unhandledrejection", (e) => window.__errors.push("unhandled: " + String(e.reason)));
)js";

// The stand-in for the shell's bridge. Each command answers with its scripted
// outcome: {value}, {error} (any value, as a failing command would reject), or
// {hold: true}, which keeps the call open until the test settles it.
constexpr const char* kStubBridge = R"js(
(() => {
  const answers = __ANSWERS__;
  const calls = [];
  const held = [];
  const copy = (v) => v === undefined ? undefined : JSON.parse(JSON.stringify(v));
  window.__stub = {
    calls,
    answer(command, outcome) { answers[command] = outcome; },
    count(command) { return calls.filter((c) => c.command === command).length; },
    args(command) { const c = calls.filter((c) => c.command === command); return c.length ? c[c.length - 1].args : null; },
    held(command) { return held.filter((h) => h.command === command).length; },
    settle(command, outcome) {
      const i = held.findIndex((h) => h.command === command);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      if ("error" in outcome) h.reject(outcome.error); else h.resolve(copy(outcome.value));
      return true;
    },
  };
  window.__HALYX__ = Object.freeze({
    invoke(command, args = {}) {
      calls.push({ command, args: copy(args) });
      const outcome = answers[command];
      if (outcome === undefined) return Promise.reject("no answer scripted for " + command);
      if (outcome.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
      return "error" in outcome ? Promise.reject(outcome.error) : Promise.resolve(copy(outcome.value));
    },
  });
})();
)js";

// Encodes the text as a JSON string literal, which is also a valid JavaScript string literal. Ids,
// selectors and wanted texts can then be pasted into page scripts without their quotes or
// backslashes ending the literal early: an id a"b becomes "a\"b".
std::string quoted(const std::string& text) { return json(text).dump(); }

// A window of the label showing a local page from the real scheme.
class Page {
public:
    // The window is built on about:blank, and the local page arrives only when load() is called.
    // That gives load() the chance to swap the injected scripts before the real document starts. A
    // failed build is only recorded, and the constructor carries on, so view_ and window_ hold
    // whatever web_view and toplevel return for the label.
    Page(GtkWindows& windows, std::string label, std::string page, int width, int height)
        : windows_(windows), label_(std::move(label)), page_(std::move(page)) {
        shell::WindowSpec spec;
        spec.label = label_;
        spec.url = "about:blank";
        spec.title = label_;
        spec.width = width;
        spec.height = height;
        spec.background = shell::Rgba{0x12, 0x12, 0x12, 0xff};
        EXPECT_TRUE(windows_.build(spec));
        view_ = windows_.web_view(label_);
        window_ = windows_.toplevel(label_);
    }
    // Destroys the toplevel only if the window still exists, since a test may already have closed
    // it. It then pumps until the label is gone, so a later Page with the same label, such as the
    // next loop iteration in the layout tests, can build afresh. The result of pump_until is not
    // checked.
    ~Page() {
        if (windows_.exists(label_)) gtk_widget_destroy(window_);
        pump_until([&] { return !windows_.exists(label_); });
    }

    // Loads the page afresh: with the stub bridge and its answers, or with none.
    void load(const std::optional<json>& answers) {
        // Injected scripts belong to the view's content manager, not to one document. Each load()
        // therefore starts from an empty set; without that, calling load() again on the same Page
        // would install a second recorder and a second stub.
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
        // Whatever the shell puts into its pages gives way to the test's own.
        webkit_user_content_manager_remove_all_scripts(content);
        // The recorder goes in on every load, with or without a bridge. errors() and the readiness
        // check below both rely on window.__errors.
        add_script(content, kErrorRecorder);
        if (answers) {
            std::string stub = kStubBridge;
            // Replaces the 11-character placeholder __ANSWERS__ with the answers as a JSON object
            // literal. The stub's answers table then starts as exactly what the test passed, for
            // example {"desktop_settings":{"value":{...}}}.
            stub.replace(stub.find("__ANSWERS__"), 11, answers->dump());
            add_script(content, stub);
        }
        const std::string url = shell::gtk::local_page_url(page_);
        webkit_web_view_load_uri(view_, url.c_str());
        // The about:blank document was loaded before these scripts existed, so it never has
        // window.__errors. Requiring __errors together with the page's own URL and a complete
        // readyState means the new document is up and the document-start scripts ran in it. This
        // is a fatal assertion, so a load that never finishes ends the test at this point.
        ASSERT_TRUE(wait("location.href === " + quoted(url) +
                         " && document.readyState === 'complete' && window.__errors !== undefined"))
            << page_ << " did not load";
    }

    // Passes the expression to the shared evaluate helper and returns its JSON result unchanged.
    json eval(const std::string& expression) { return evaluate(view_, expression); }
    // Every wait in this file goes through here, with a 20 s default limit. Callers pass a shorter
    // limit where a missed event should fail quickly.
    bool wait(const std::string& expression, std::chrono::milliseconds limit = 20s) {
        return wait_for(view_, expression, limit);
    }
    // Wraps the statement in an arrow function that returns null. Whatever the statement yields,
    // such as a DOM node from click(), never has to be turned into JSON. A const declared in the
    // statement also stays local to that one call, so running the same snippet twice does not fail
    // as a redeclaration.
    void run(const std::string& statement) { eval("(() => { " + statement + "; return null; })()"); }

    // Any non-string result is replaced by a marker naming the id. A failed expectation then shows
    // which element was asked for, rather than an empty or null value.
    std::string text(const std::string& id) {
        json t = eval("document.getElementById(" + quoted(id) + ").textContent");
        return t.is_string() ? t.get<std::string>() : "<missing #" + id + ">";
    }
    // Passes only on an exact match of textContent. Trailing spaces or a different ellipsis
    // character make it wait until the limit.
    bool wait_text(const std::string& id, const std::string& want, std::chrono::milliseconds limit = 20s) {
        return wait("document.getElementById(" + quoted(id) + ").textContent === " + quoted(want), limit);
    }
    // True only when the property evaluates to the JSON value true. A truthy string or number
    // counts as false, which keeps checks of hidden, disabled and checked strict.
    bool property(const std::string& selector, const std::string& name) {
        return eval("document.querySelector(" + quoted(selector) + ")." + name) == true;
    }
    // Goes through run(), so the click is a scripted HTMLElement.click(). It fires the element's
    // click handlers and default action, such as submitting a form or following a link.
    void click(const std::string& selector) { run("document.querySelector(" + quoted(selector) + ").click()"); }

    // Counts every call the stub recorded for the command in the current document. -1 stands for
    // any answer that is not a number, so it can never be mistaken for a real count of 0.
    int calls(const std::string& command) {
        json n = eval("__stub.count(" + quoted(command) + ")");
        return n.is_number() ? n.get<int>() : -1;
    }
    // The arguments of the most recent call to the command, as the stub copied them when the call
    // was made. Null if the command was never called.
    json args(const std::string& command) { return eval("__stub.args(" + quoted(command) + ")"); }
    // True once at least one call to the command is being held open by a {hold: true} answer.
    // Tests wait on this before checking the page's busy state.
    bool wait_held(const std::string& command) { return wait("__stub.held(" + quoted(command) + ") > 0"); }
    // Settles the oldest held call to the command, because the stub uses findIndex. The
    // expectation fails if nothing was held. The outcome uses the same {value} or {error} shape as
    // the scripted answers.
    void settle(const std::string& command, const json& outcome) {
        EXPECT_EQ(eval("__stub.settle(" + quoted(command) + ", " + outcome.dump() + ")"), true) << command;
    }
    // The messages the recorder collected. Most tests end by expecting an empty array, so any
    // uncaught exception or unhandled rejection in the page fails them.
    json errors() { return eval("window.__errors"); }

    WebKitWebView* view() { return view_; }
    GtkWidget* window() { return window_; }

private:
    // Scripts go into the top frame only, at document start, so they run before any of the page's
    // own scripts. There are no allow or block lists, so every URL loaded in the view gets them.
    static void add_script(WebKitUserContentManager* content, const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // The content manager has taken the script by now, so the local reference from
        // webkit_user_script_new is dropped here.
        webkit_user_script_unref(script);
    }

    // A reference to the test's GtkWindows, which must outlive this Page; the destructor still
    // queries it.
    GtkWindows& windows_;
    std::string label_;
    std::string page_;
    // Both handles belong to the window registry. Page never frees them itself and only destroys
    // the toplevel in its destructor.
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
};

// The three outcome shapes the stub understands: {value: v} resolves, {error: e} rejects with e,
// and kHold parks the call until settle().
json ok(json value) { return {{"value", std::move(value)}}; }
json failure(json error) { return {{"error", std::move(error)}}; }
const json kHold = {{"hold", true}};

// A state answer of the settings page; fields replaced by changes.
json settings_state(const json& changes = json::object(), const json& preference_changes = json::object()) {
    json state = {
        {"alertsPaused", false},
        {"user", "u1"},
        {"preferences",
         {{"zoom", 1.0}, {"mutedUntil", 0}, {"quietEnabled", false}, {"quietStart", 1080}, {"quietEnd", 480},
          {"groupUpdates", true}, {"autoUpdates", true}}},
        {"connection", "Notifications connected"},
        {"unread", 3},
        {"startup", false},
        {"startupManaged", false},
        {"updatesManaged", false},
        {"updateMessage", "Not checked yet"},
        {"updateReady", false},
        {"updateBusy", false},
        {"updateProgress", nullptr},
        {"updateConfigured", true},
        {"version", "0.4.1"},
    };
    // Top-level keys are replaced whole, so a "preferences" entry in changes replaces the full
    // block. The preference_changes loop then applies its keys on top of that result.
    for (const auto& [key, value] : changes.items()) state[key] = value;
    for (const auto& [key, value] : preference_changes.items()) state["preferences"][key] = value;
    return state;
}

// Matches what the introduction page reads from onboarding_state: the account's display name,
// whether autostart is on, and whether that choice is managed elsewhere.
json onboarding_state(const std::string& name, bool start_at_sign_in = true) {
    return {{"name", name}, {"startAtSignIn", start_at_sign_in}, {"startupManaged", false}};
}

// Asks the settings page to redraw: an action runs refresh when it returns.
void redraw_settings(Page& page, const json& state) {
    page.run("__stub.answer('desktop_settings', " + ok(state).dump() + ")");
    // The count taken before the click lets the wait tell this refresh apart from reads that
    // happened earlier.
    const int before = page.calls("desktop_settings");
    page.click("[data-action=reconnect]");
    EXPECT_TRUE(page.wait("__stub.count('desktop_settings') > " + std::to_string(before)));
    pump_for(100ms);  // the answer's promise settles on a later turn
}

// Whole seconds since the epoch, the unit that mutedUntil is compared in. Adding 3600 gives a mute
// one hour ahead.
std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The window sizes the layout checks start from. The settings page is taller than 850 at width
// 760, which the scroll test relies on.
constexpr int kSettingsWidth = 760, kSettingsHeight = 850;
constexpr int kIntroWidth = 1040, kIntroHeight = 780;

}  // namespace

// ---- settings page -------------------------------------------------------

TEST(SettingsPage, WithoutTheBridgeShowsTheFixedTextsAndCallsNothing) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "settings", "settings.html", kSettingsWidth, kSettingsHeight);
        // With no bridge, window.__HALYX__ is never defined, and the page must take its fallback
        // path.
        page.load(std::nullopt);
        // This text is set by the page's script, not by the markup, so it may arrive after load()
        // returns and is waited for.
        EXPECT_TRUE(page.wait_text("connection", "Desktop app required"));
        EXPECT_EQ(page.text("unread"), "Open Halyx from your system tray or Mac menu bar to use these settings.");
        EXPECT_EQ(page.text("update-state"), "Update availability is checked inside the installed app.");
        // The rest stays as the markup left it.
        EXPECT_EQ(page.text("zoom"), "100%");
        EXPECT_EQ(page.text("mute-state"), "Alerts are on");
        EXPECT_EQ(page.text("version"), "");
        EXPECT_TRUE(page.property("#account-preferences", "disabled"));

        // The feedback line is cleared before each click, so the message left by the previous
        // button cannot satisfy the check.
        for (const char* action : {"reconnect", "test", "check_update"}) {
            page.run("document.getElementById('feedback').textContent = ''");
            page.click(std::string("[data-action=") + action + "]");
            EXPECT_EQ(page.text("feedback"), "This control is available in the installed Halyx desktop app.");
            // dataset values are strings, so the flag is compared with "true" and not with a
            // boolean.
            EXPECT_EQ(page.eval("document.getElementById('feedback').dataset.error"), "true");
        }
        page.run("document.getElementById('feedback').textContent = ''");
        // requestSubmit() fires the form's submit event, which form.submit() would skip. The 200
        // ms pump gives a handler time to write to the feedback line, so the empty result shows it
        // wrote nothing.
        page.run("document.getElementById('preferences').requestSubmit()");
        pump_for(200ms);
        EXPECT_EQ(page.text("feedback"), "");
        EXPECT_EQ(page.eval("typeof window.__HALYX__"), "undefined");
        EXPECT_EQ(page.errors(), json::array());
    });
}

TEST(SettingsPage, ShowsTheStateItReads) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "settings", "settings.html", kSettingsWidth, kSettingsHeight);
        // Every field shown here differs from the markup's defaults, so each expectation proves
        // the state was read. Examples are unread 0, zoom 1.1 and a group-updates switch that is
        // off.
        page.load(json{{"desktop_settings", ok(settings_state({{"unread", 0}, {"alertsPaused", true}, {"startup", true}},
                                                              {{"zoom", 1.1}, {"quietEnabled", true},
                                                               {"groupUpdates", false}}))},
                       {"desktop_action", ok(nullptr)}});
        // Fatal, because all the checks after it assume the state answer has been drawn.
        ASSERT_TRUE(page.wait_text("connection", "Notifications connected"));
        EXPECT_EQ(page.text("unread"), "0 unread notifications");
        // The zoom factor is shown as a percentage: 1.1 becomes 110%.
        EXPECT_EQ(page.text("zoom"), "110%");
        EXPECT_EQ(page.text("version"), "Version 0.4.1");
        EXPECT_EQ(page.text("mute-state"), "Quiet hours are active");
        EXPECT_EQ(page.text("update-state"), "Not checked yet");
        EXPECT_EQ(page.text("feedback"), "");
        // Minutes are turned into HH:MM: 1080 = 18 × 60 gives 18:00, and the default end of 480
        // gives 08:00.
        EXPECT_EQ(page.eval("document.getElementById('quiet-start').value"), "18:00");
        EXPECT_EQ(page.eval("document.getElementById('quiet-end').value"), "08:00");
        EXPECT_TRUE(page.property("#quiet-enabled", "checked"));
        EXPECT_FALSE(page.property("#group-updates", "checked"));
        EXPECT_TRUE(page.property("#auto-updates", "checked"));
        EXPECT_TRUE(page.property("#startup", "checked"));
        EXPECT_FALSE(page.property("#account-preferences", "disabled"));
        EXPECT_EQ(page.eval("[...document.querySelectorAll('[data-account]')].some((b) => b.disabled)"), false);
        EXPECT_TRUE(page.property("#update-progress", "hidden"));
        EXPECT_TRUE(page.property("#install-update", "hidden"));
        EXPECT_TRUE(page.property("#restart-note", "hidden"));

        // A mute that ends in the future wins over quiet hours; the time is
        // the local hour and minute.
        const std::int64_t muted_until = now_seconds() + 3600;
        // unread null checks the page's wording for an unknown count. updateBusy with
        // updateProgress 40 checks the progress bar and the disabled check button.
        redraw_settings(page, settings_state({{"unread", nullptr}, {"alertsPaused", true}, {"updateBusy", true},
                                              {"updateProgress", 40}},
                                             {{"zoom", 0.25}, {"mutedUntil", muted_until}, {"quietStart", 545},
                                              {"quietEnd", 1439}}));
        // The zoom text is the first redrawn value that is waited on; once it reads 25% (from
        // 0.25), the rest of this state has been drawn too.
        EXPECT_TRUE(page.wait_text("zoom", "25%"));
        EXPECT_EQ(page.text("feedback"), "Reconnecting notifications…");
        EXPECT_EQ(page.text("unread"), "Unread count is unavailable until connected.");
        // The expected minute comes from the test's own local time zone, matching what the page
        // sees. Only the minute is checked in C++; the regex below checks the HH:MM shape. The
        // buffer holds ':', two digits and the terminator.
        std::time_t until = muted_until;
        std::tm local{};
        localtime_r(&until, &local);
        char minute[4];
        std::snprintf(minute, sizeof minute, ":%02d", local.tm_min);
        const std::string mute = page.text("mute-state");
        // rfind with position 0 returns 0 only when the text starts with the prefix.
        EXPECT_EQ(mute.rfind("Muted until ", 0), 0u) << mute;
        EXPECT_NE(mute.find(minute), std::string::npos) << mute;
        EXPECT_EQ(page.eval("/^Muted until \\d\\d:\\d\\d/.test(document.getElementById('mute-state').textContent)"),
                  true)
            << mute;
        // 545 minutes = 9 × 60 + 5, so 09:05. 1439 = 23 × 60 + 59, the last minute of the day, so
        // 23:59.
        EXPECT_EQ(page.eval("document.getElementById('quiet-start').value"), "09:05");
        EXPECT_EQ(page.eval("document.getElementById('quiet-end').value"), "23:59");
        EXPECT_EQ(page.text("check-update"), "Checking / downloading…");
        EXPECT_TRUE(page.property("#check-update", "disabled"));
        EXPECT_FALSE(page.property("#update-progress", "hidden"));
        EXPECT_EQ(page.eval("document.getElementById('update-progress').value"), 40);

        // An expired mute falls through; a ready update shows its button and note.
        redraw_settings(page, settings_state({{"updateReady", true}}, {{"mutedUntil", now_seconds() - 10}}));
        EXPECT_TRUE(page.wait_text("mute-state", "Alerts are on"));
        EXPECT_EQ(page.text("check-update"), "Check for updates");
        EXPECT_FALSE(page.property("#check-update", "disabled"));
        EXPECT_TRUE(page.property("#update-progress", "hidden"));
        EXPECT_FALSE(page.property("#install-update", "hidden"));
        EXPECT_FALSE(page.property("#install-update", "disabled"));
        EXPECT_FALSE(page.property("#restart-note", "hidden"));
        // unread is back to the default of 3, so the count wording returns.
        EXPECT_EQ(page.text("unread"), "3 unread notifications");

        // The default state has updateReady false, which must hide the install button again.
        redraw_settings(page, settings_state());
        EXPECT_TRUE(page.wait("document.getElementById('install-update').hidden"));
        EXPECT_TRUE(page.property("#restart-note", "hidden"));
        EXPECT_EQ(page.errors(), json::array());
    });
}

TEST(SettingsPage, SignedOutLeavesOnlyTheUpdatesUsableUntilAnAccountSignsIn) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "settings", "settings.html", kSettingsWidth, kSettingsHeight);
        // A null user is the signed-out state. The account controls are disabled, but updates and
        // reconnect stay usable.
        page.load(json{{"desktop_settings", ok(settings_state({{"user", nullptr}}))},
                       {"desktop_action", ok(nullptr)},
                       {"save_desktop_settings", ok(nullptr)}});
        // The sign-in note is guidance, not an error, so the error flag is "false".
        ASSERT_TRUE(page.wait_text("feedback", "Sign in to Halyx to change account preferences."));
        EXPECT_EQ(page.eval("document.getElementById('feedback').dataset.error"), "false");
        EXPECT_TRUE(page.property("#account-preferences", "disabled"));
        // The page must have exactly three controls marked data-account, all disabled while signed
        // out.
        EXPECT_EQ(page.eval("[...document.querySelectorAll('[data-account]')].map((b) => b.disabled)"),
                  json::array({true, true, true}));
        EXPECT_FALSE(page.property("#check-update", "disabled"));
        EXPECT_FALSE(page.property("[data-action=reconnect]", "disabled"));

        // Submitting does nothing; the sign-in note comes only once.
        page.run("document.getElementById('preferences').requestSubmit()");
        page.click("#check-update");
        EXPECT_TRUE(page.wait_text("feedback", "Done."));
        EXPECT_EQ(page.args("desktop_action"), json({{"action", "check_update"}}));
        // At least two reads: the one made at load and the refresh that follows the check_update
        // action.
        EXPECT_TRUE(page.wait("__stub.count('desktop_settings') >= 2"));
        // Time for the refresh to draw. Feedback still reads "Done.", so a repeat poll without an
        // account change does not bring the sign-in note back.
        pump_for(200ms);
        EXPECT_EQ(page.text("feedback"), "Done.");
        EXPECT_EQ(page.calls("save_desktop_settings"), 0);

        // An account signs in between two polls.
        redraw_settings(page, settings_state({{"user", "u2"}}));
        EXPECT_TRUE(page.wait_text("feedback", "Account changed. Preferences have been reloaded."));
        EXPECT_FALSE(page.property("#account-preferences", "disabled"));
        EXPECT_EQ(page.eval("[...document.querySelectorAll('[data-account]')].some((b) => b.disabled)"), false);
        EXPECT_EQ(page.errors(), json::array());
    });
}

TEST(SettingsPage, EditsSurvivePollsAndTheSaveSendsTheForm) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "settings", "settings.html", kSettingsWidth, kSettingsHeight);
        // zoom and mutedUntil have no form fields, so the save must carry them over from this
        // stored state unchanged.
        const json stored = settings_state({}, {{"zoom", 1.1}, {"mutedUntil", 123}});
        page.load(json{{"desktop_settings", ok(stored)}, {"desktop_action", ok(nullptr)}, {"save_desktop_settings", kHold}});
        ASSERT_TRUE(page.wait("!document.getElementById('account-preferences').disabled"));

        // Edits: a time typed in and a checkbox clicked. Polls keep them.
        page.run("const f = document.getElementById('quiet-start'); f.value = '09:30';"
                 "f.dispatchEvent(new Event('input', {bubbles: true}))");
        page.click("#group-updates");
        // The poll brings quietStart 600 (10:00), yet both edits must survive it.
        redraw_settings(page, settings_state({}, {{"zoom", 1.1}, {"mutedUntil", 123}, {"quietStart", 600}}));
        EXPECT_EQ(page.eval("document.getElementById('quiet-start').value"), "09:30");
        EXPECT_FALSE(page.property("#group-updates", "checked"));

        // Equal times are refused only while quiet hours are on.
        page.run("document.getElementById('quiet-start').value = '08:00'");
        // Turns quiet hours on, because the equal-times rule applies only while they are enabled.
        page.click("#quiet-enabled");
        page.run("document.getElementById('feedback').textContent = ''");
        page.click("#save");
        EXPECT_TRUE(page.wait_text("feedback", "Choose different start and end times for quiet hours."));
        EXPECT_EQ(page.eval("document.getElementById('feedback').dataset.error"), "true");
        EXPECT_EQ(page.calls("save_desktop_settings"), 0);

        // Turning quiet hours off again lets the same equal times be saved.
        page.click("#quiet-enabled");
        page.click("#save");
        ASSERT_TRUE(page.wait_held("save_desktop_settings"));
        // quietStart is 480 from the field's 08:00. groupUpdates is false from the click made
        // earlier. zoom 1.1 and mutedUntil 123 are copied from the stored state.
        EXPECT_EQ(page.args("save_desktop_settings"),
                  json({{"user", "u1"},
                        {"startup", false},
                        {"preferences",
                         {{"zoom", 1.1}, {"mutedUntil", 123}, {"quietEnabled", false}, {"quietStart", 480},
                          {"quietEnd", 480}, {"groupUpdates", false}, {"autoUpdates", true}}}}));
        // The form is disabled for as long as the save call is held.
        EXPECT_TRUE(page.property("#account-preferences", "disabled"));
        // A poll while saving leaves the form alone and disabled.
        redraw_settings(page, settings_state({}, {{"quietStart", 600}}));
        EXPECT_TRUE(page.property("#account-preferences", "disabled"));
        EXPECT_EQ(page.eval("document.getElementById('quiet-start').value"), "08:00");
        // A second submit while the first runs sends nothing.
        page.run("document.getElementById('preferences').requestSubmit()");
        pump_for(100ms);
        EXPECT_EQ(page.calls("save_desktop_settings"), 1);

        // A failure that is not a text gets the page's own sentence, a text is
        // shown as it is; both keep the edits.
        page.settle("save_desktop_settings", failure({{"code", 5}}));
        EXPECT_TRUE(page.wait_text("feedback", "Preferences could not be saved. Try again."));
        EXPECT_EQ(page.eval("document.getElementById('feedback').dataset.error"), "true");
        EXPECT_TRUE(page.wait("!document.getElementById('account-preferences').disabled"));
        EXPECT_EQ(page.eval("document.getElementById('quiet-start').value"), "08:00");

        page.click("#save");
        ASSERT_TRUE(page.wait_held("save_desktop_settings"));
        // A string rejection is shown word for word.
        page.settle("save_desktop_settings", failure("Could not save desktop preferences"));
        EXPECT_TRUE(page.wait_text("feedback", "Could not save desktop preferences"));
        EXPECT_EQ(page.eval("document.getElementById('quiet-start').value"), "08:00");

        // Saved: the form follows the application again.
        page.click("#save");
        ASSERT_TRUE(page.wait_held("save_desktop_settings"));
        page.settle("save_desktop_settings", ok(nullptr));
        EXPECT_TRUE(page.wait_text("feedback", "Desktop preferences saved."));
        EXPECT_EQ(page.eval("document.getElementById('feedback').dataset.error"), "false");
        EXPECT_TRUE(page.wait("document.getElementById('quiet-start').value === '10:00'"));
        EXPECT_TRUE(page.property("#group-updates", "checked"));
        // Two failed saves plus one successful one, with the refused and blocked submits not
        // counted.
        EXPECT_EQ(page.calls("save_desktop_settings"), 3);
        EXPECT_EQ(page.errors(), json::array());
    });
}

// The message line stands at the top of a page taller than its window: a save
// or an action started further down brings it into view, or the user would
// see nothing happen. The poll's own messages leave the page where it is.
TEST(SettingsPage, SaveAndActionMessagesComeIntoViewFromTheBottomOfThePage) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "settings", "settings.html", kSettingsWidth, kSettingsHeight);
        // The window must be mapped before innerHeight matches its real height and the page can
        // scroll.
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page.window()); }));
        page.load(json{{"desktop_settings", ok(settings_state())},
                       {"desktop_action", ok(nullptr)},
                       {"save_desktop_settings", ok(nullptr)}});
        ASSERT_TRUE(page.wait("!document.getElementById('account-preferences').disabled"));
        ASSERT_EQ(page.eval("innerHeight"), kSettingsHeight);
        // The page must be more than 100 px taller than the viewport, or scrolling to the bottom
        // would not move the feedback line out of view.
        ASSERT_EQ(page.eval("document.documentElement.scrollHeight > innerHeight + 100"), true);

        // Clearing the feedback line first means the message waited for afterwards must be newly
        // written.
        const std::string to_bottom =
            "document.getElementById('feedback').textContent = '';"
            "scrollTo(0, document.documentElement.scrollHeight)";
        // In view means the line has height and lies wholly between the top and bottom of the
        // viewport.
        const std::string in_view =
            "(() => { const r = document.getElementById('feedback').getBoundingClientRect();"
            " return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight; })()";
        struct Case {
            const char* name;
            const char* before;  // a statement run at the bottom, before the click
            const char* control;
            const char* message;
        };
        // Answers changed in before stay scripted for the cases after them. The "saved" case must
        // therefore run before "save failed", and "action" before "action failed". "refused" never
        // reaches the bridge.
        const Case cases[] = {
            {"saved", "", "#save", "Desktop preferences saved."},
            {"save failed", "__stub.answer('save_desktop_settings', {error: 'Could not save desktop preferences'})",
             "#save", "Could not save desktop preferences"},
            {"action", "", "#check-update", "Done."},
            {"action failed", "__stub.answer('desktop_action', {error: 'Could not check for updates'})",
             "#check-update", "Could not check for updates"},
            {"refused",
             "document.getElementById('quiet-enabled').checked = true;"
             "document.getElementById('quiet-end').value = document.getElementById('quiet-start').value",
             "#save", "Choose different start and end times for quiet hours."},
        };
        for (const auto& c : cases) {
            page.run(to_bottom);
            // The starting point is checked as scrolled down with the line out of view, so passing
            // the check after the click shows the page really moved.
            ASSERT_TRUE(page.wait("scrollY > 0 && !" + in_view)) << c.name;
            page.run(c.before);
            page.click(c.control);
            EXPECT_TRUE(page.wait_text("feedback", c.message)) << c.name << ": " << page.text("feedback");
            EXPECT_TRUE(page.wait(in_view, 5s))
                << c.name << ": the message line is at "
                << page.eval("document.getElementById('feedback').getBoundingClientRect().top") << ", scrolled to "
                << page.eval("scrollY");
            // The screenshot is taken only once, for the successful save.
            if (std::string(c.name) == "saved") {
                // The picture waits for the glide to end: two looks in a row at the same place.
                page.wait("(() => { const same = window.__lastScrollY === scrollY;"
                          " window.__lastScrollY = scrollY; return same; })()");
                save_screenshot(page.window(), "settings-saved-from-the-bottom.png");
            }
        }

        // A poll that fails says so at the top, and leaves the reader where they are.
        page.run(to_bottom);
        ASSERT_TRUE(page.wait("scrollY > 0"));
        const json bottom = page.eval("scrollY");
        // The periodic poll fails from now on. The 5 s limit leaves room for the next poll to run.
        page.run("__stub.answer('desktop_settings', {error: 'boom'})");
        EXPECT_TRUE(page.wait_text("feedback", "Could not load desktop settings. Close this window and try again.", 5s));
        pump_for(500ms);
        // Half a second after the message, the scroll position must still be where the reader left
        // it.
        EXPECT_EQ(page.eval("scrollY"), bottom);
        EXPECT_EQ(page.errors(), json::array());
    });
}

// With reduced motion the page jumps to the message at once instead of
// gliding: the line is in view by the time the message is drawn.
TEST(SettingsPage, ReducedMotionBringsTheMessageIntoViewAtOnce) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        // WebKitGTK answers the media query from the desktop's animation setting.
        struct ReducedMotion {
            // WebKitGTK takes reduced motion from this desktop setting. The destructor turns
            // animations back on, whatever the earlier value was, even when an assertion ends the
            // test early. It is declared before the page, so it is destroyed after the page is.
            ReducedMotion() { g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr); }
            ~ReducedMotion() { g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr); }
        } reduced_motion;
        Page page(windows, "settings", "settings.html", kSettingsWidth, kSettingsHeight);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page.window()); }));
        page.load(json{{"desktop_settings", ok(settings_state())}, {"save_desktop_settings", ok(nullptr)}});
        ASSERT_TRUE(page.wait("!document.getElementById('account-preferences').disabled"));
        // Confirms the engine picked the setting up before the test relies on it.
        EXPECT_TRUE(page.wait("matchMedia('(prefers-reduced-motion: reduce)').matches"));
        // Where the line stood when its text changed, before anything else ran.
        page.run("window.__seen = null;"
                 "new MutationObserver(() => { const r = document.getElementById('feedback').getBoundingClientRect();"
                 "  window.__seen = r.top >= 0 && r.bottom <= innerHeight; })"
                 ".observe(document.getElementById('feedback'), {childList: true, characterData: true, subtree: true})");
        page.run("scrollTo(0, document.documentElement.scrollHeight)");
        ASSERT_TRUE(page.wait("scrollY > 0"));
        page.click("#save");
        EXPECT_TRUE(page.wait_text("feedback", "Desktop preferences saved."));
        // The line was already in view when the saved message was written.
        EXPECT_EQ(page.eval("window.__seen"), true);
    });
}

TEST(SettingsPage, ActionsSayHowTheyEndedAndKeepTheirButtonDisabledMeanwhile) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "settings", "settings.html", kSettingsWidth, kSettingsHeight);
        // Every action call is held, so the test can look at the button while the call is in
        // flight.
        page.load(json{{"desktop_settings", ok(settings_state())}, {"desktop_action", kHold}});
        ASSERT_TRUE(page.wait_text("connection", "Notifications connected"));

        struct Case {
            const char* action;
            json outcome;
            const char* message;
            const char* error;
        };
        // String errors are shown as they are. Null and an empty object both get the page's fixed
        // sentence. Only successes set the error flag to "false".
        const Case cases[] = {
            {"test", ok(nullptr), "Test sent. System notification settings and Focus or Do Not Disturb still apply.",
             "false"},
            {"reconnect", ok(nullptr), "Reconnecting notifications…", "false"},
            {"reset_zoom", ok(nullptr), "Done.", "false"},
            {"open", ok(nullptr), "Done.", "false"},
            {"reset_zoom", failure("Sign in to reset your text size"), "Sign in to reset your text size", "true"},
            {"mute", failure(nullptr), "The action could not be completed. Try again.", "true"},
            {"resume", failure(json::object()), "The action could not be completed. Try again.", "true"},
        };
        // The feedback line is cleared before each click, so a case cannot pass on the previous
        // message when the two match.
        for (const auto& c : cases) {
            const std::string button = std::string("[data-action=") + c.action + "]";
            page.run("document.getElementById('feedback').textContent = ''");
            page.click(button);
            ASSERT_TRUE(page.wait_held("desktop_action")) << c.action;
            EXPECT_EQ(page.args("desktop_action"), json({{"action", c.action}}));
            // The button that started the call stays disabled while its call is held.
            EXPECT_TRUE(page.property(button, "disabled")) << c.action;
            page.settle("desktop_action", c.outcome);
            EXPECT_TRUE(page.wait_text("feedback", c.message)) << c.action << ": " << page.text("feedback");
            EXPECT_EQ(page.eval("document.getElementById('feedback').dataset.error"), c.error) << c.action;
            // The button comes back once its own call has settled.
            EXPECT_TRUE(page.wait("!document.querySelector('" + button + "').disabled")) << c.action;
        }

        // A poll while the call waits does not give the button back.
        page.click("[data-action=mute]");
        ASSERT_TRUE(page.wait_held("desktop_action"));
        const int polls = page.calls("desktop_settings");
        // With a 3 s poll interval, 5 s is enough for at least one poll to run while mute is still
        // held.
        ASSERT_TRUE(page.wait("__stub.count('desktop_settings') > " + std::to_string(polls), 5s));
        pump_for(100ms);
        EXPECT_TRUE(page.property("[data-action=mute]", "disabled"));
        page.settle("desktop_action", ok(nullptr));
        EXPECT_TRUE(page.wait("!document.querySelector('[data-action=mute]').disabled"));

        // A failed state query says so and leaves what was shown.
        page.run("__stub.answer('desktop_settings', " + failure("boom").dump() + ")");
        page.click("[data-action=reconnect]");
        ASSERT_TRUE(page.wait_held("desktop_action"));
        page.settle("desktop_action", ok(nullptr));
        EXPECT_TRUE(page.wait_text("feedback", "Could not load desktop settings. Close this window and try again."));
        EXPECT_EQ(page.eval("document.getElementById('feedback').dataset.error"), "true");
        // The connection text keeps the last value that was read successfully.
        EXPECT_EQ(page.text("connection"), "Notifications connected");
        EXPECT_EQ(page.errors(), json::array());
    });
}

TEST(SettingsPage, PollsEveryThreeSecondsOnlyWhileShown) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "settings", "settings.html", kSettingsWidth, kSettingsHeight);
        // Only desktop_settings is scripted, because only reads are counted here.
        page.load(json{{"desktop_settings", ok(settings_state())}});
        ASSERT_TRUE(page.wait_text("connection", "Notifications connected"));
        const int first = page.calls("desktop_settings");
        // Exactly one read by the time the state is drawn, so load does not read twice.
        EXPECT_EQ(first, 1);
        // A 4 s limit allows one 3 s period plus some slack.
        EXPECT_TRUE(page.wait("__stub.count('desktop_settings') > 1", 4s));

        gtk_widget_hide(page.window());
        ASSERT_TRUE(page.wait("document.hidden"));
        const int hidden_at = page.calls("desktop_settings");
        // 6.5 s covers two full poll periods. No read may happen while the document is hidden.
        pump_for(6500ms);
        EXPECT_EQ(page.calls("desktop_settings"), hidden_at);

        gtk_widget_show(page.window());
        // Showing the window again must restart the polling within one period.
        EXPECT_TRUE(page.wait("__stub.count('desktop_settings') > " + std::to_string(hidden_at), 4s));
    });
}

// ---- introduction page ---------------------------------------------------

TEST(IntroductionPage, StepsMoveTheCounterHintAndButtons) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "onboarding", "index.html", kIntroWidth, kIntroHeight);
        page.load(json{{"onboarding_state", ok(onboarding_state("Ada Lovelace", false))}});
        // The ids of the slides that are not hidden. Exactly one is expected at a time.
        const std::string visible_slide = "[...document.querySelectorAll('.slide')].filter((s) => !s.hidden).map((s) => s.id)";
        const std::string current = "[...document.querySelectorAll('.steps button')].map((b) => b.getAttribute('aria-current'))";
        const std::string complete = "[...document.querySelectorAll('.steps button')].map((b) => b.classList.contains('complete'))";

        // Step numbers are two-digit and zero-padded, over a total of three.
        EXPECT_EQ(page.text("step-count"), "01 / 03");
        EXPECT_EQ(page.eval(visible_slide), json::array({"welcome"}));
        EXPECT_EQ(page.eval(current), json::array({"step", nullptr, nullptr}));
        EXPECT_TRUE(page.property("#back", "hidden"));
        EXPECT_FALSE(page.property("#step-hint", "hidden"));
        EXPECT_EQ(page.text("next"), "Continue");
        // The page does not move focus at load, but does move it to the slide's title when the
        // step changes.
        EXPECT_NE(page.eval("document.activeElement.id"), "welcome-title");  // no focus move at load

        page.click("#next");
        EXPECT_EQ(page.text("step-count"), "02 / 03");
        EXPECT_EQ(page.eval(visible_slide), json::array({"workflow"}));
        EXPECT_FALSE(page.property("#back", "hidden"));
        EXPECT_TRUE(page.property("#step-hint", "hidden"));
        EXPECT_EQ(page.text("next"), "Continue");
        EXPECT_EQ(page.eval("document.activeElement.id"), "workflow-title");

        page.click("#next");
        EXPECT_EQ(page.text("step-count"), "03 / 03");
        EXPECT_EQ(page.text("next"), "Open my workspace");
        page.click("#back");
        EXPECT_EQ(page.text("step-count"), "02 / 03");

        // Jumping from the first to the third step marks the two before it.
        page.click(".steps button[data-step='0']");
        page.click(".steps button[data-step='2']");
        EXPECT_EQ(page.eval(complete), json::array({true, true, false}));
        EXPECT_EQ(page.eval(current), json::array({nullptr, nullptr, "step"}));
        EXPECT_EQ(page.eval(visible_slide), json::array({"ready"}));

        // The wordmark goes to the first slide without following its link.
        page.click(".wordmark");
        EXPECT_EQ(page.text("step-count"), "01 / 03");
        EXPECT_EQ(page.eval("location.hash"), "");
        EXPECT_EQ(page.eval(complete), json::array({false, false, false}));
        EXPECT_EQ(page.errors(), json::array());
    });
}

TEST(IntroductionPage, GreetsByTheFirstWordOfTheName) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "onboarding", "index.html", kIntroWidth, kIntroHeight);
        struct Case {
            const char* name;
            bool start_at_sign_in;
            const char* greeting;
        };
        // The greeting uses the first word of the name: "Jean Luc Picard" gives Jean. An empty
        // name gives the greeting with no name.
        for (const auto& c : {Case{"Ada Lovelace", false, "Welcome to Halyx, Ada"},
                              Case{"Jean Luc Picard", true, "Welcome to Halyx, Jean"},
                              Case{"Ada", false, "Welcome to Halyx, Ada"}, Case{"", true, "Welcome to Halyx"}}) {
            // Each case loads the page afresh on the same Page, with its own answers.
            page.load(json{{"onboarding_state", ok(onboarding_state(c.name, c.start_at_sign_in))}});
            // The page reads its state once per load, no more.
            EXPECT_TRUE(page.wait("__stub.count('onboarding_state') === 1"));
            EXPECT_TRUE(page.wait_text("greeting", c.greeting)) << c.name << ": " << page.text("greeting");
            EXPECT_EQ(page.property("#autostart", "checked"), c.start_at_sign_in) << c.name;
            EXPECT_FALSE(page.property("#next", "disabled"));
            EXPECT_EQ(page.errors(), json::array());
        }
    });
}

TEST(IntroductionPage, FinishingWaitsBlocksNavigationAndCanBeTriedAgain) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "onboarding", "index.html", kIntroWidth, kIntroHeight);
        // finish_onboarding is held each time, so the busy state can be inspected.
        page.load(json{{"onboarding_state", ok(onboarding_state("Ada"))}, {"finish_onboarding", kHold}});
        ASSERT_TRUE(page.wait_text("greeting", "Welcome to Halyx, Ada"));
        page.click(".steps button[data-step='2']");
        // The state's startAtSignIn is true, so this click turns autostart off, and the finish
        // call must carry false.
        page.click("#autostart");  // on from the state; the switch turns it off

        struct Case {
            json outcome;
            const char* shown;
        };
        // A string error is shown as it is; an object gets the fixed sentence even when it has a
        // message field.
        for (const auto& c : {Case{failure("Cannot save setup. Try again."), "Cannot save setup. Try again."},
                              Case{failure(json::object({{"message", "x"}})), "Setup could not be saved. Try again."}}) {
            page.click("#next");
            ASSERT_TRUE(page.wait_held("finish_onboarding"));
            EXPECT_EQ(page.args("finish_onboarding"), json({{"startAtSignIn", false}}));
            EXPECT_TRUE(page.property("#next", "disabled"));
            EXPECT_EQ(page.text("next"), "Opening workspace…");
            // While the finish call is busy, the step buttons are ignored and the counter stays at
            // 03 / 03.
            page.click(".steps button[data-step='0']");  // ignored while busy
            EXPECT_EQ(page.text("step-count"), "03 / 03");
            page.settle("finish_onboarding", c.outcome);
            EXPECT_TRUE(page.wait("!document.getElementById('error').hidden"));
            EXPECT_EQ(page.text("error"), c.shown);
            EXPECT_FALSE(page.property("#next", "disabled"));
            EXPECT_EQ(page.text("next"), "Open my workspace");
        }

        // Done: the window goes; until it is opened again the page stays put.
        page.click("#next");
        ASSERT_TRUE(page.wait_held("finish_onboarding"));
        page.settle("finish_onboarding", ok(nullptr));
        pump_for(200ms);
        EXPECT_TRUE(page.property("#next", "disabled"));
        EXPECT_EQ(page.text("next"), "Opening workspace…");
        page.click(".steps button[data-step='0']");
        EXPECT_EQ(page.text("step-count"), "03 / 03");
        EXPECT_EQ(page.calls("finish_onboarding"), 3);
        EXPECT_EQ(page.errors(), json::array());
    });
}

TEST(IntroductionPage, TestNotificationAndSystemSettingsReportTheirOutcome) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "onboarding", "index.html", kIntroWidth, kIntroHeight);
        page.load(json{{"onboarding_state", ok(onboarding_state("Ada"))},
                       {"test_desktop_notification", kHold},
                       {"open_notification_settings", failure("Open your system notification settings.")}});
        page.click(".steps button[data-step='2']");
        const std::string sent =
            "Test sent. If it did not appear, check system notification settings and Focus or Do Not Disturb.";
        // Sending twice gives the same result. After the first success, the button reads "Send
        // again".
        for (int round = 0; round < 2; ++round) {
            page.click("#test-notification");
            ASSERT_TRUE(page.wait_held("test_desktop_notification"));
            EXPECT_TRUE(page.property("#test-notification", "disabled"));
            page.settle("test_desktop_notification", ok(nullptr));
            EXPECT_TRUE(page.wait("!document.getElementById('test-notification').disabled"));
            EXPECT_EQ(page.text("test-result"), sent);
            EXPECT_EQ(page.text("test-notification"), "Send again");
        }
        // A string error is shown as it is, and null gets the fixed sentence. Either way, the
        // button is usable again.
        for (const auto& [outcome, shown] :
             {std::pair{failure("Could not start the notification"), "Could not start the notification"},
              std::pair{failure(nullptr), "Could not show the test. Check system notification settings."}}) {
            page.click("#test-notification");
            ASSERT_TRUE(page.wait_held("test_desktop_notification"));
            page.settle("test_desktop_notification", outcome);
            EXPECT_TRUE(page.wait_text("error", shown));
            EXPECT_FALSE(page.property("#error", "hidden"));
            EXPECT_FALSE(page.property("#test-notification", "disabled"));
        }

        // The opener's own text is not shown.
        page.click(".steps button[data-step='2']");  // navigation hides the box
        EXPECT_TRUE(page.property("#error", "hidden"));
        // The opener rejects with its own text, but the page shows its fixed sentence instead.
        page.click("#notification-settings");
        EXPECT_TRUE(page.wait_text("error", "Open your system settings, then Notifications."));
        EXPECT_FALSE(page.property("#error", "hidden"));
        // One click makes exactly one call.
        EXPECT_EQ(page.calls("open_notification_settings"), 1);
        EXPECT_EQ(page.errors(), json::array());
    });
}

TEST(IntroductionPage, LostSessionLeavesTheSlidesButNotFinishing) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "onboarding", "index.html", kIntroWidth, kIntroHeight);
        // A failed state read disables finishing. The greeting stays without a name, while the
        // steps still move.
        page.load(json{{"onboarding_state", failure("Sign in again to finish setup")}});
        EXPECT_TRUE(page.wait_text("error", "Your session is no longer available. Reopen Halyx and sign in again."));
        EXPECT_TRUE(page.property("#next", "disabled"));
        EXPECT_EQ(page.text("greeting"), "Welcome to Halyx");
        page.click(".steps button[data-step='2']");
        EXPECT_EQ(page.text("step-count"), "03 / 03");
        EXPECT_TRUE(page.property("#next", "disabled"));
        // Finish was never called, even with the third slide showing.
        EXPECT_EQ(page.calls("finish_onboarding"), 0);
        EXPECT_EQ(page.errors(), json::array());
    });
}

TEST(IntroductionPage, WithoutTheBridgeEveryActionSaysWhereItWorks) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        Page page(windows, "onboarding", "index.html", kIntroWidth, kIntroHeight);
        // Without a bridge, the autostart switch keeps the checked state from the markup.
        page.load(std::nullopt);
        EXPECT_EQ(page.text("greeting"), "Welcome to Halyx");
        EXPECT_TRUE(page.property("#autostart", "checked"));
        page.click(".steps button[data-step='2']");
        struct Case {
            const char* control;
            const char* shown;
        };
        // Each control names where it works, in the shared error box, and calls nothing.
        for (const auto& c : {Case{"#next", "Open the installed Halyx app to finish desktop setup."},
                              Case{"#test-notification", "Open the installed Halyx app to test desktop notifications."},
                              Case{"#notification-settings",
                                   "System notification settings are available inside the Halyx desktop app."}}) {
            page.click(c.control);
            EXPECT_EQ(page.text("error"), c.shown);
            EXPECT_FALSE(page.property("#error", "hidden"));
        }
        // The finish button is neither left busy nor disabled by the fallback, and no test result
        // was written.
        EXPECT_EQ(page.text("next"), "Open my workspace");
        EXPECT_FALSE(page.property("#next", "disabled"));
        EXPECT_EQ(page.text("test-result"), "");
        EXPECT_EQ(page.eval("typeof window.__HALYX__"), "undefined");
        EXPECT_EQ(page.errors(), json::array());
    });
}

// The brand heading's lines as the engine laid them out: for each of its three
// texts, how many line boxes it takes and the room between its end and the
// panel's right line, next to the panel's side spacing. Null while the narrow
// layout hides the brand story.
constexpr const char* kBrandHeadingLines = R"js((() => {
  if (getComputedStyle(document.querySelector('.brand-story')).display === 'none') return null;
  const panel = document.querySelector('.brand-panel');
  const style = getComputedStyle(panel);
  const edge = panel.getBoundingClientRect().right - parseFloat(style.borderRightWidth);
  const walker = document.createTreeWalker(document.querySelector('.brand-heading'), NodeFilter.SHOW_TEXT);
  const lines = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    lines.push({text: node.data, boxes: new Set(rects.map((r) => Math.round(r.top))).size,
                room: Math.round(edge - Math.max(...rects.map((r) => r.right))),
                spacing: parseFloat(style.paddingRight)});
  }
  return lines;
})())js";

// Sets the text size as the application does, and waits for the page to take it.
void zoom(Page& page, int width, double factor) {
    // WebKit's zoom divides the CSS viewport by the factor. For example, 1040 px at 1.3 gives an
    // innerWidth of 800. The 1.5 px tolerance absorbs rounding. The ASSERT returns from this
    // helper only, so callers go on to the next step.
    webkit_web_view_set_zoom_level(page.view(), factor);
    ASSERT_TRUE(page.wait("Math.abs(innerWidth - " + std::to_string(width / factor) + ") < 1.5"))
        << width << " at " << factor << ": " << page.eval("innerWidth");
    // A short pump so the layout settles at the new size before it is measured.
    pump_for(50ms);
}

// "Your work." / "Your team." / "One place.": three lines whatever the window
// width (the window goes down to 740; the widest here is as wide as the test
// screen leaves a window) and the text size (up to 500 %).
TEST(IntroductionPage, BrandHeadingKeepsItsThreeLinesAtEveryWidthAndTextSize) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        // The three texts the heading must show, in this order.
        const std::vector<std::string> texts = {"Your work.", "Your team.", "One place."};
        int shown = 0;
        // A new Page for each width. It is destroyed at the end of the iteration, freeing the
        // onboarding label for the next one.
        for (const int width : {740, 800, 900, 1040, 1500}) {
            Page page(windows, "onboarding", "index.html", width, kIntroHeight);
            ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page.window()); }));
            page.load(json{{"onboarding_state", ok(onboarding_state("Ada Lovelace"))}});
            for (const double factor : {0.5, 0.8, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 2.0, 3.0, 5.0}) {
                zoom(page, width, factor);
                const json lines = page.eval(kBrandHeadingLines);
                // Null means the brand story is hidden at this size, so there is nothing to
                // measure.
                if (lines.is_null()) continue;  // the stacked layout has no brand story
                ++shown;
                std::vector<std::string> seen;
                for (const auto& line : lines) seen.push_back(line["text"]);
                EXPECT_EQ(seen, texts);
                for (const auto& line : lines) {
                    // Line boxes are counted by their distinct rounded tops, so a count of 1 means
                    // the text did not wrap.
                    EXPECT_EQ(line["boxes"], 1) << width << " px at " << factor << ": " << lines;
                    // Whole, and well clear of the panel's edge: the side spacing
                    // may lend a few pixels to the widest line, never most of it.
                    EXPECT_GE(line["room"].get<double>(), line["spacing"].get<double>() / 2)
                        << width << " px at " << factor << ": " << lines;
                }
                // Screenshots are taken at a single combination. 1.3 is the same literal as in the
                // factor list, so the exact comparison matches.
                if (width == kIntroWidth && factor == 1.3) {
                    for (const auto& [step, slide] : {std::pair{2, "ready"}, {1, "workflow"}, {0, "welcome"}}) {
                        page.click(".steps button[data-step='" + std::to_string(step) + "']");
                        pump_for(600ms);  // past the slide's arrival
                        save_screenshot(page.window(), std::string("introduction-1040x780-130-") + slide + ".png");
                    }
                }
            }
        }
        // Of the 60 width and factor combinations, more than 20 must show the brand story, so a
        // narrow layout cannot make the check pass by skipping most of them.
        EXPECT_GT(shown, 20);
    });
}

// At the smallest window every slide fits without scrolling, the last one
// with the outcome of its test too: the brand name, the brand panel's footer,
// the button and the footer note stay in sight.
TEST(IntroductionPage, EverySlideFitsTheSmallestWindow) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        // The smallest window the introduction is built for.
        constexpr int kMinWidth = 740, kMinHeight = 660;
        Page page(windows, "onboarding", "index.html", kMinWidth, kMinHeight);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page.window()); }));
        page.load(json{{"onboarding_state", ok(onboarding_state("Ada Lovelace"))},
                       {"test_desktop_notification", ok(nullptr)}});
        ASSERT_TRUE(page.wait_text("greeting", "Welcome to Halyx, Ada"));
        // The viewport must equal the window size, or the fit checks below would measure something
        // else.
        ASSERT_EQ(page.eval("[innerWidth, innerHeight]"), json::array({kMinWidth, kMinHeight}));
        // Lists the selectors whose element is not wholly in view, so a failure names the parts
        // that fall outside.
        const std::string out_of_view =
            "['.wordmark-name', '.brand-footer', '#next', '.footer-note'].filter((s) => {"
            " const r = document.querySelector(s).getBoundingClientRect();"
            " return !(r.height > 0 && r.top >= 0 && r.bottom <= innerHeight); })";
        struct Case {
            const char* name;
            int step;
            bool tested;
        };
        // ready-tested repeats the last slide after a successful test, which adds its result text.
        for (const auto& c : {Case{"welcome", 0, false}, Case{"workflow", 1, false}, Case{"ready", 2, false},
                              Case{"ready-tested", 2, true}}) {
            page.click(".steps button[data-step='" + std::to_string(c.step) + "']");
            if (c.tested) {
                page.click("#test-notification");
                ASSERT_TRUE(page.wait("document.getElementById('test-result').textContent !== ''"));
            }
            pump_for(600ms);  // past the slide's arrival
            // Zero means the document is exactly as tall as the viewport, with nothing to scroll.
            EXPECT_EQ(page.eval("document.documentElement.scrollHeight - innerHeight"), 0) << c.name;
            EXPECT_EQ(page.eval(out_of_view), json::array()) << c.name;
            save_screenshot(page.window(), std::string("introduction-740x660-") + c.name + ".png");
        }
        EXPECT_EQ(page.errors(), json::array());
    });
}

// ---- both pages in their windows -----------------------------------------

TEST(LocalPages, OnlyTheSettingsAndIntroductionWindowsGetThemWithTheirPolicy) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        {
            // The main window is given the settings URL directly. After 1.5 s its document still
            // has no h1, so the local page is not served there. The inner block destroys this Page
            // before the settings one is built.
            Page page(windows, "main", "settings.html", 800, 600);
            const std::string url = shell::gtk::local_page_url("settings.html");
            webkit_web_view_load_uri(page.view(), url.c_str());
            pump_for(1500ms);
            EXPECT_EQ(page.eval("document.querySelector('h1') === null"), true);
        }
        Page page(windows, "settings", "settings.html", kSettingsWidth, kSettingsHeight);
        page.load(std::nullopt);
        EXPECT_EQ(page.eval("document.title"), "Halyx desktop settings");
        // The style sheets and the logo arrived.
        EXPECT_EQ(page.eval("getComputedStyle(document.documentElement).backgroundColor"), "rgb(18, 18, 18)");
        EXPECT_EQ(page.eval("getComputedStyle(document.querySelector('h2')).color"), "rgb(139, 211, 168)");
        // naturalWidth is non-zero only once the image has loaded. 512 is the logo's size.
        EXPECT_TRUE(page.wait("document.querySelector('.wordmark img').naturalWidth === 512"));
        // The page's policy holds: no evaluation of strings as code.
        EXPECT_EQ(page.eval("(() => { try { return eval('1 + 1'); } catch (e) { return 'refused'; } })()"),
                  "refused");
    });
}

TEST(LocalPages, ScreenshotsAtTheWindowSizesAndTheNarrowBreakpoints) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        // The application menu is installed before any window in this test is built.
        ASSERT_TRUE(app.app_menu().set_app_menu(app_menu_model()));
        struct Shot {
            const char* label;
            const char* page;
            int width;
            int height;
            const char* name;
        };
        // Each page at its own window size, then at 600 and 500 for the narrow layouts.
        const Shot shots[] = {
            {"settings", "settings.html", kSettingsWidth, kSettingsHeight, "settings-page-760.png"},
            {"settings", "settings.html", 600, kSettingsHeight, "settings-page-600.png"},
            {"settings", "settings.html", 500, kSettingsHeight, "settings-page-500.png"},
            {"onboarding", "index.html", kIntroWidth, kIntroHeight, "introduction-page-1040.png"},
            {"onboarding", "index.html", 600, kIntroHeight, "introduction-page-600.png"},
            {"onboarding", "index.html", 500, kIntroHeight, "introduction-page-500.png"},
        };
        for (const auto& shot : shots) {
            Page page(windows, shot.label, shot.page, shot.width, shot.height);
            ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page.window()); }));
            if (std::string(shot.label) == "settings")
                page.load(json{{"desktop_settings", ok(settings_state({{"unread", 2}, {"updateProgress", 60},
                                                                       {"updateMessage", "Downloading 0.4.2"}},
                                                                      {{"quietEnabled", true}}))}});
            else
                page.load(json{{"onboarding_state", ok(onboarding_state("Ada Lovelace"))}});
            // Screenshots wait until the fonts have loaded and every image is complete at its
            // natural size, so none is taken half-drawn.
            ASSERT_TRUE(page.wait("document.fonts.status === 'loaded' && "
                                  "[...document.images].every((i) => i.complete && i.naturalWidth === 512)"));
            EXPECT_EQ(page.eval("innerWidth"), shot.width) << shot.name;
            // No sideways scrolling at any width.
            EXPECT_EQ(page.eval("document.documentElement.scrollWidth <= innerWidth"), true) << shot.name;
            pump_for(600ms);  // past the slide's arrival
            save_screenshot(page.window(), shot.name);
            // For settings, a second shot shows the bottom of the page. For the introduction, the
            // last and middle slides are shot as well.
            if (std::string(shot.label) == "settings") {
                page.run("scrollTo(0, document.documentElement.scrollHeight)");
                pump_for(300ms);
                save_screenshot(page.window(), std::string("end-") + shot.name);
            } else {
                page.click(".steps button[data-step='2']");
                pump_for(600ms);
                save_screenshot(page.window(), std::string("ready-") + shot.name);
                page.click(".steps button[data-step='1']");
                pump_for(600ms);
                save_screenshot(page.window(), std::string("workflow-") + shot.name);
            }
        }
    });
}

TEST(LocalPages, NarrowWindowsTakeTheNarrowLayouts) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        struct Case {
            const char* label;
            const char* page;
            int width;
            std::string expression;
            json want;
        };
        // Computed styles that show which layout is active. Each case compares one of them with
        // its wanted value.
        const std::string brand_story = "getComputedStyle(document.querySelector('.brand-story')).display";
        const std::string platform = "getComputedStyle(document.querySelector('.wordmark-platform')).display";
        const std::string columns = "getComputedStyle(document.querySelector('.onboarding')).gridTemplateColumns";
        const std::string settings_padding = "getComputedStyle(document.querySelector('.settings')).padding";
        // 1040 keeps the brand story. 800 hides the platform label and uses two columns, 260 + 540
        // = 800. 620 drops the brand story and shows the label again.
        const Case cases[] = {
            {"onboarding", "index.html", 1040, brand_story, "flex"},
            {"onboarding", "index.html", 1040, platform, "block"},
            {"onboarding", "index.html", 800, platform, "none"},
            {"onboarding", "index.html", 800, columns, "260px 540px"},
            {"onboarding", "index.html", 620, brand_story, "none"},
            {"onboarding", "index.html", 620, platform, "block"},  // shown again
            {"settings", "settings.html", 760, settings_padding, "28px 36px 36px"},
            {"settings", "settings.html", 520, settings_padding, "24px 20px"},
        };
        for (const auto& c : cases) {
            // A height of 700 for every case, since only the width is being tested here.
            Page page(windows, c.label, c.page, c.width, 700);
            page.load(std::nullopt);
            EXPECT_EQ(page.eval(c.expression), c.want) << c.width << " " << c.expression;
        }
    });
}

// A tiling window manager gives a window its tile, whatever its least size:
// half a laptop's screen and less, down to 320 px across, and short too.
// Every part of either page shows whole there (each slide of the
// introduction, its test's outcome too; the settings page with an update
// ready), the page scrolling down where the height runs out, never sideways.
TEST(LocalPages, EveryPartShowsWholeInNarrowAndShortWindows) {
    on_desktop([](shell::App&, GtkWindows& windows) {
        // Widths below and around the layout breakpoints, down to 320. The two short heights, 420
        // and 560, force vertical scrolling.
        for (const auto& [width, height] : {std::pair{679, 715}, {621, 715}, {560, 715}, {400, 420}, {320, 560}}) {
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            {
                Page page(windows, "onboarding", "index.html", width, height);
                ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page.window()); }));
                page.load(json{{"onboarding_state", ok(onboarding_state("Ada Lovelace"))},
                               {"test_desktop_notification", ok(nullptr)}});
                ASSERT_TRUE(page.wait_text("greeting", "Welcome to Halyx, Ada"));
                ASSERT_EQ(page.eval("[innerWidth, innerHeight]"), json::array({width, height}));
                // Step 3 shows the last slide again, this time with the test's result text.
                for (const int step : {0, 1, 2, 3}) {
                    page.click(".steps button[data-step='" + std::to_string(std::min(step, 2)) + "']");
                    if (step == 3) {
                        page.click("#test-notification");
                        ASSERT_TRUE(page.wait("document.getElementById('test-result').textContent !== ''"));
                    }
                    pump_for(600ms);  // past the slide's arrival
                    EXPECT_EQ(page.eval("document.documentElement.scrollWidth <= innerWidth"), true) << size;
                    // The helper must report no element under body that fails to show whole.
                    EXPECT_EQ(halyx_desktop::testing::parts_not_whole(page.view(), "body *"), json::array())
                        << "introduction at " << size << ", step " << step;
                }
                // Screenshots only at the widest and narrowest sizes.
                if (width == 679 || width == 320) {
                    page.run("scrollTo(0, document.documentElement.scrollHeight)");
                    pump_for(300ms);
                    save_screenshot(page.window(), "end-introduction-page-" + size + ".png");
                }
                EXPECT_EQ(page.errors(), json::array());
            }
            Page page(windows, "settings", "settings.html", width, height);
            ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page.window()); }));
            page.load(json{{"desktop_settings",
                            ok(settings_state({{"updateReady", true}, {"updateMessage", "Halyx 0.4.2 is ready to install"}},
                                              {{"quietEnabled", true}}))}});
            // The install button shows only once the state has been drawn, so the measurement
            // waits for it.
            ASSERT_TRUE(page.wait("!document.getElementById('install-update').hidden"));
            EXPECT_EQ(page.eval("document.documentElement.scrollWidth <= innerWidth"), true) << size;
            // Elements with the sr-only class are left out of the check.
            EXPECT_EQ(halyx_desktop::testing::parts_not_whole(page.view(), "body *:not(.sr-only)"), json::array())
                << "settings at " << size;
            if (width == 679 || width == 320) {
                save_screenshot(page.window(), "settings-page-" + size + ".png");
                page.run("scrollTo(0, document.documentElement.scrollHeight)");
                pump_for(300ms);
                save_screenshot(page.window(), "end-settings-page-" + size + ".png");
            }
            EXPECT_EQ(page.errors(), json::array());
        }
    });
}

TEST(LocalPages, DarkWindowsGetALegibleMenuBar) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        ASSERT_TRUE(app.app_menu().set_app_menu(app_menu_model()));
        // Builds the settings window from the same spec the application uses, with the application
        // menu installed first.
        ASSERT_TRUE(windows.build(settings_window_spec()));
        // The menu bar must be the first child of the window's box. The fatal assertion stops the
        // test before the casts if it is not.
        GtkWidget* box = gtk_bin_get_child(GTK_BIN(windows.toplevel("settings")));
        GList* children = gtk_container_get_children(GTK_CONTAINER(box));
        ASSERT_TRUE(children && GTK_IS_MENU_BAR(children->data));
        GtkWidget* bar = GTK_WIDGET(children->data);
        g_list_free(children);
        GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
        // The label of the first menu item stands for the colour of the bar's text.
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(items->data));
        g_list_free(items);
        GdkRGBA color;
        gtk_style_context_get_color(gtk_widget_get_style_context(label), GTK_STATE_FLAG_NORMAL, &color);
        // Light text on the #121212 window.
        EXPECT_GT(0.2126 * color.red + 0.7152 * color.green + 0.0722 * color.blue, 0.7);
    });
}

TEST(LocalPages, IntroductionStartsAfreshEachTimeItOpensAndSettingsOnAnAccountChange) {
    on_desktop([](shell::App& app, GtkWindows& windows) {
        // The preferences path does not exist, so nothing on disk is read. The managed objects
        // feed the windows opened below.
        auto settings = std::make_shared<preferences::Settings>("/nonexistent/preferences.json",
                                                                preferences::PreferencesMap{});
        app.manage(settings);
        auto state = std::make_shared<onboarding::Onboarding>("/nonexistent", std::set<std::string>{});
        app.manage(state);
        {
            // session_user is guarded by its mutex, so the user is set under the lock.
            std::lock_guard lock(state->session_user.mutex);
            state->session_user.value = service::User{"u1", "Ada Lovelace", false};
        }

        ASSERT_TRUE(onboarding::open_onboarding_window(app));
        WebKitWebView* intro = windows.web_view("onboarding");
        ASSERT_TRUE(wait_for(intro, "document.readyState === 'complete' && document.getElementById('step-count')"));
        // __visit lives only in the current document, so it is gone after any reload.
        evaluate(intro, "(() => { document.querySelector(\".steps button[data-step='2']\").click(); "
                        "window.__visit = 1; return null; })()");
        EXPECT_EQ(evaluate(intro, "document.getElementById('step-count').textContent"), "03 / 03");

        // Bringing the application forward only shows the window.
        ASSERT_TRUE(windows.hide("onboarding"));
        onboarding::bring_app_forward(app);
        pump_for(500ms);
        EXPECT_EQ(evaluate(intro, "window.__visit"), 1);

        // Opening it again starts on the first slide.
        ASSERT_TRUE(windows.hide("onboarding"));
        ASSERT_TRUE(onboarding::open_onboarding_window(app));
        EXPECT_TRUE(wait_for(intro, "window.__visit === undefined && document.readyState === 'complete' && "
                                    "document.getElementById('step-count').textContent === '01 / 03'"));

        open_settings_window(app);
        WebKitWebView* page = windows.web_view("settings");
        ASSERT_TRUE(wait_for(page, "document.readyState === 'complete' && document.getElementById('connection')"));
        evaluate(page, "(() => { window.__visit = 1; return null; })()");
        // Setting the signed-in account reloads the settings page, as the vanished __visit shows.
        preferences::set_signed_in_account(app, std::string("u1"));
        EXPECT_TRUE(wait_for(page, "window.__visit === undefined && document.readyState === 'complete'"));
        // The reloaded page reads the state through the real bridge.
        EXPECT_TRUE(wait_for(page, "document.getElementById('connection').textContent === 'Connecting'"));
    });
}
