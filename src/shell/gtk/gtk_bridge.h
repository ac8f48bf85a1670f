// The command bridge of one local-page web view: the bridge script injected
// at document start into the top frame, and the script message handler
// "halyx" with reply that turns each message into a PageCall.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "shell/bridge.h"
#include "shell/shell.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

namespace halyx_desktop::shell::gtk {

class PageBridge : public std::enable_shared_from_this<PageBridge> {
public:
    // Main thread. Gives the web view (which has a content manager of its
    // own) the script and the handler; label names the owning window.
    static std::shared_ptr<PageBridge> attach(App& app, CommandHandler handler, std::string label,
                                              WebKitWebView* view);
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // Main thread. The window is going (or the application ends): every call
    // still waiting is answered with the window-closed text, and answers that
    // come later are dropped.
    void close();

    // Main thread; the signal handler's entry.
    void receive(JSCValue* message, WebKitScriptMessageReply* reply);

private:
    struct Pending {
        WebKitScriptMessageReply* reply = nullptr;
        JSCContext* context = nullptr;  // makes the answer's JavaScript value
    };

    PageBridge(App& app, CommandHandler handler, std::string label, WebKitWebView* view);
    void finish(std::uint64_t id, const Result<Json>& answer);
    Result<std::string> current_url();
    static void send(const Pending& pending, const Result<Json>& answer);

    App& app_;
    CommandHandler handler_;
    const std::string label_;
    WebKitWebView* view_;
    WebKitUserContentManager* content_;
    unsigned long signal_ = 0;

    // Main thread only: answers from other threads are posted there.
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_id_ = 0;
    bool closed_ = false;
};

}  // namespace halyx_desktop::shell::gtk
