/*
 * Drives a real GTK application for desktop tests and reaches into its WebKit views. on_desktop
 * builds the backend with the compiled-in context, runs the body during setup and then ends the
 * loop. try_evaluate starts a script without blocking and turns the main loop until its callback
 * fills an Outcome shared with it. evaluate, wait_for and parts_not_whole are built on
 * try_evaluate, with wait_for retrying until its deadline. save_screenshot writes a PNG under the
 * build directory.
 */
#include "desktop_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "commands/dispatch.h"
#include "context/context.h"
#include "pump.h"
#include "shell/gtk/gtk_app.h"

namespace fs = std::filesystem;

namespace halyx_desktop::testing {

void on_desktop(const std::function<void(shell::App&, shell::gtk::GtkWindows&)>& body,
                shell::CommandHandler handler) {
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    shell::AppBuilder builder;
    // An empty handler falls back to invoke_handler, so the local pages' calls reach the
    // application's dispatcher.
    builder.invoke_handler(handler ? std::move(handler) : shell::CommandHandler(invoke_handler));
    builder.setup([&](shell::App& app) -> Status {
        body(app, static_cast<shell::gtk::GtkWindows&>(app.windows()));
        // The body's waits turn the loop themselves from inside setup; asking for exit afterwards
        // lets run() return 0, which is checked below.
        app.exit(0);
        return success();
    });
    auto context = context::build_context(context::embedded_assets());
    ASSERT_TRUE(context) << context.error();
    ASSERT_TRUE(backend.build(std::move(builder), *context).ok());
    EXPECT_EQ(backend.run(), 0);
}

void save_screenshot(GtkWidget* window, const std::string& name) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    // A widget that is not yet realized has no GdkWindow, and then nothing is saved.
    if (!gdk) return;
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot) return;
    const fs::path dir = fs::path(HALYX_BUILD_DIR) / "screenshots";
    fs::create_directories(dir);
    gdk_pixbuf_save(shot, (dir / name).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

namespace {

// What became of a script: its value as JSON, or why there is none.
struct Evaluation {
    nlohmann::json value;
    std::string error;
};

// Runs the expression in the page and turns the loop until it answers or the
// time is up. A page that does not answer in time may still answer later,
// so the callback owns its share of what it fills in.
Evaluation try_evaluate(WebKitWebView* view, const std::string& expression, std::chrono::milliseconds limit) {
    struct Outcome {
        bool done = false;
        std::string json;
        std::string error;
    };
    auto outcome = std::make_shared<Outcome>();
    // Wrapping keeps the answer a JSON string: for "undefined" the object drops the key, giving
    // "{}", which becomes a null value below. The parentheses let an object literal or comma
    // expression stand as one value.
    const std::string script = "JSON.stringify({value: (" + expression + ")})";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The heap shared_ptr handed over as user data is taken back here and freed on return,
            // so the Outcome lives while either side still holds it.
            std::unique_ptr<std::shared_ptr<Outcome>> owned(static_cast<std::shared_ptr<Outcome>*>(data));
            Outcome& out = **owned;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                out.json = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                out.error = error ? error->message : "no value";
                if (error) g_error_free(error);
            }
            out.done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    // After a timeout the callback still holds its share, so a late answer writes into a live
    // Outcome that nobody reads.
    if (!pump_until([&] { return outcome->done; }, limit)) return {nullptr, "no answer from the page"};
    if (!outcome->error.empty()) return {nullptr, outcome->error};
    // Parsing with exceptions off marks bad text as discarded instead of throwing.
    auto parsed = nlohmann::json::parse(outcome->json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return {nullptr, "not JSON: " + outcome->json};
    return {parsed.contains("value") ? parsed["value"] : nlohmann::json(), ""};
}

}  // namespace

nlohmann::json evaluate(WebKitWebView* view, const std::string& expression) {
    Evaluation answer = try_evaluate(view, expression, std::chrono::seconds(20));
    // The failure is nonfatal: the test goes on with a null value.
    if (!answer.error.empty()) ADD_FAILURE() << answer.error << " in: " << expression;
    return answer.value;
}

nlohmann::json parts_not_whole(WebKitWebView* view, const std::string& selector) {
    static constexpr const char* kScript = R"js(((selector) => {
  // The element's box with its own text, which may run out of it.
  const extent = (e) => {
    const r = e.getBoundingClientRect();
    const box = {left: r.left, top: r.top, right: r.right, bottom: r.bottom};
    for (const node of e.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || !node.data.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const t of range.getClientRects()) {
        box.left = Math.min(box.left, t.left); box.top = Math.min(box.top, t.top);
        box.right = Math.max(box.right, t.right); box.bottom = Math.max(box.bottom, t.bottom);
      }
    }
    return box;
  };
  // Inside the clipping box; a part taller than it only across (its own
  // parts are looked at one by one).
  const within = (r, c) => r.left >= c.left - 0.5 && r.right <= c.right + 0.5 &&
      (r.bottom - r.top > c.bottom - c.top + 0.5 || (r.top >= c.top - 0.5 && r.bottom <= c.bottom + 0.5));
  const out = [];
  for (const e of document.querySelectorAll(selector)) {
    if (e.getClientRects().length === 0) continue;
    e.scrollIntoView({block: 'nearest', inline: 'nearest'});
    const r = extent(e);
    let whole = scrollX === 0 && within(r, {left: 0, top: 0, right: innerWidth, bottom: innerHeight});
    for (let a = e.parentElement; a && whole; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') whole = within(r, a.getBoundingClientRect());
    }
    if (!whole)
      out.push({part: e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
                      (e.classList.length ? '.' + [...e.classList].join('.') : ''),
                text: e.textContent.trim().slice(0, 30),
                box: [r.left, r.top, r.right, r.bottom].map(Math.round), view: [innerWidth, innerHeight]});
  }
  scrollTo(0, 0);
  return out;
})()js";
    // dump() gives a quoted, escaped JSON string, which is also a script string literal; with ")"
    // it calls the function the script leaves open, e.g. "\"button\")".
    return evaluate(view, kScript + nlohmann::json(selector).dump() + ")");
}

bool wait_for(WebKitWebView* view, const std::string& expression, std::chrono::milliseconds limit) {
    using std::chrono::milliseconds;
    const std::string check = "Boolean(" + expression + ")";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A script error is "not yet": the page may still be loading (no body
    // yet, a new document on its way). One that lasts to the end is shown.
    std::string error;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        // The last look, too, gives a busy page time to answer.
        Evaluation answer = try_evaluate(view, check, std::max(left, milliseconds(5000)));
        if (answer.error.empty() && answer.value == true) return true;
        // Only the last look's error is kept; a look answering false clears it, so a wait ending
        // on plain false adds no failure.
        error = answer.error;
        // Tested after the look, so even a zero limit makes one look.
        if (left <= milliseconds(0)) break;
        pump_for(milliseconds(20));
    }
    if (!error.empty()) ADD_FAILURE() << "the wait ended with " << error << " in: " << expression;
    return false;
}

}  // namespace halyx_desktop::testing
