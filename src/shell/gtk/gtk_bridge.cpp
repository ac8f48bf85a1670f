#include "shell/gtk/gtk_bridge.h"

#include <webkit2/webkit2.h>

#include "context/context.h"

namespace halyx_desktop::shell::gtk {

namespace {

constexpr const char* kHandlerName = "halyx";

// Once the facility scripts have added their modules, nothing more may.
constexpr const char* kFreezeBridge = "if (window.__HALYX__) Object.freeze(window.__HALYX__);\n";

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
    // The top frame only: no frame inside a local page may call a command.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    static_cast<PageBridge*>(data)->receive(message, reply);
    return TRUE;
}

}  // namespace

PageBridge::PageBridge(App& app, CommandHandler handler, std::string label, WebKitWebView* view)
    : app_(app),
      handler_(std::move(handler)),
      label_(std::move(label)),
      view_(view),
      content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)))) {}

std::shared_ptr<PageBridge> PageBridge::attach(App& app, CommandHandler handler, std::string label,
                                               WebKitWebView* view) {
    std::shared_ptr<PageBridge> bridge(new PageBridge(app, std::move(handler), std::move(label), view));
    // The context's global scripts, in their order: the bridge script, then
    // the facility modules joined as one.
    const context::GlobalScripts& scripts = app.context().scripts;
    add_top_frame_script(bridge->content_, std::string(scripts.bridge()));
    add_top_frame_script(bridge->content_, scripts.facility_modules());
    // A script of its own, so that the two above stay exactly the scripts
    // whose hashes the pages' policy names.
    add_top_frame_script(bridge->content_, kFreezeBridge);
    // The signal first, then the handler, so that no message finds nobody.
    bridge->signal_ = g_signal_connect(bridge->content_, "script-message-with-reply-received::halyx",
                                       G_CALLBACK(on_script_message), bridge.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(bridge->content_, kHandlerName,
                                                                           nullptr);
    return bridge;
}

PageBridge::~PageBridge() {
    close();
    g_object_unref(content_);
}

void PageBridge::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
    // The bridge script posts the call as JSON text; anything else cannot be read.
    std::string text;
    if (jsc_value_is_string(message)) {
        gchar* chars = jsc_value_to_string(message);
        if (chars) text = chars;
        g_free(chars);
    }

    if (closed_) {
        webkit_script_message_reply_return_error_message(reply, bridge_text::kWindowClosed);
        return;
    }
    const std::uint64_t id = next_id_++;
    pending_.emplace(id, Pending{webkit_script_message_reply_ref(reply),
                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});

    // The answer may come from any thread; the WebKit reply is answered on
    // the main thread, once, and only while this bridge still waits for it.
    std::weak_ptr<PageBridge> weak = weak_from_this();
    App* app = &app_;
    PageReply page_reply([weak, app, id](Result<Json> answer) {
        app->post_to_main([weak, id, answer = std::move(answer)] {
            if (auto bridge = weak.lock()) bridge->finish(id, answer);
        });
    });

    auto call = read_page_message(text);
    if (!call) {
        page_reply.fail(call.error());
        return;
    }
    call->reply = page_reply;
    call->caller.label = label_;
    call->caller.url = [weak, app]() -> Result<std::string> {
        return run_on_main(*app, [&]() -> Result<std::string> {
            auto bridge = weak.lock();
            if (!bridge) return fail("the window has gone");
            return bridge->current_url();
        });
    };
    route_page_call(app_, handler_, std::move(*call));
}

Result<std::string> PageBridge::current_url() {
    if (closed_) return fail("the window has gone");
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !*uri) return fail("the web view shows no page yet");
    return std::string(uri);
}

void PageBridge::finish(std::uint64_t id, const Result<Json>& answer) {
    auto it = pending_.find(id);
    if (closed_ || it == pending_.end()) return;
    const Pending pending = it->second;
    pending_.erase(it);
    send(pending, answer);
}

void PageBridge::send(const Pending& pending, const Result<Json>& answer) {
    if (answer) {
        // As JSON text, which the bridge script parses: a JavaScript object
        // handed across would lose the order of its keys on the way.
        // Invalid UTF-8 in a text becomes U+FFFD rather than an exception.
        const std::string text = answer->dump(-1, ' ', false, Json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
    } else {
        // The page's promise rejects with an Error carrying this text; the
        // bridge script hands the page the text alone.
        webkit_script_message_reply_return_error_message(pending.reply, answer.error().c_str());
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

void PageBridge::close() {
    if (closed_) return;
    closed_ = true;
    std::map<std::uint64_t, Pending> pending;
    pending.swap(pending_);
    if (signal_) g_signal_handler_disconnect(content_, signal_);
    signal_ = 0;
    webkit_user_content_manager_unregister_script_message_handler(content_, kHandlerName);
    const Result<Json> closed = fail(bridge_text::kWindowClosed);
    for (const auto& [id, p] : pending) send(p, closed);
}

}  // namespace halyx_desktop::shell::gtk
