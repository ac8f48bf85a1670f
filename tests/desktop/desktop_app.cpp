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

bool wait_for(WebKitWebView* view, const std::string& expression, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (evaluate(view, "Boolean(" + expression + ")") == true) return true;
        pump_for(std::chrono::milliseconds(20));
    }
    return evaluate(view, "Boolean(" + expression + ")") == true;
}

}  // namespace halyx_desktop::testing
