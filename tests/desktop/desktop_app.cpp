#include "desktop_app.h"

#include <gtest/gtest.h>

#include <filesystem>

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
    builder.invoke_handler(handler ? std::move(handler) : shell::CommandHandler(invoke_handler));
    builder.setup([&](shell::App& app) -> Status {
        body(app, static_cast<shell::gtk::GtkWindows&>(app.windows()));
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
    if (!gdk) return;
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot) return;
    const fs::path dir = fs::path(HALYX_BUILD_DIR) / "screenshots";
    fs::create_directories(dir);
    gdk_pixbuf_save(shot, (dir / name).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

nlohmann::json evaluate(WebKitWebView* view, const std::string& expression) {
    struct Outcome {
        bool done = false;
        std::string json;
        std::string error;
    } outcome;
    const std::string script = "JSON.stringify({value: (" + expression + ")})";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                out->json = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                out->error = error ? error->message : "no value";
                if (error) g_error_free(error);
            }
            out->done = true;
        },
        &outcome);
    if (!pump_until([&] { return outcome.done; }, std::chrono::seconds(20))) {
        ADD_FAILURE() << "no answer from the page for: " << expression;
        return nullptr;
    }
    if (!outcome.error.empty()) {
        ADD_FAILURE() << outcome.error << " in: " << expression;
        return nullptr;
    }
    auto parsed = nlohmann::json::parse(outcome.json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        ADD_FAILURE() << "not JSON: " << outcome.json;
        return nullptr;
    }
    return parsed.contains("value") ? parsed["value"] : nlohmann::json();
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
    return evaluate(view, kScript + nlohmann::json(selector).dump() + ")");
}

bool wait_for(WebKitWebView* view, const std::string& expression, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (evaluate(view, "Boolean(" + expression + ")") == true) return true;
        pump_for(std::chrono::milliseconds(20));
    }
    return evaluate(view, "Boolean(" + expression + ")") == true;
}

}  // namespace halyx_desktop::testing
