// Windows with one WebKit web view each, addressed by label.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/bridge.h"
#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace halyx_desktop::shell::gtk {

class PageBridge;

class GtkWindows final : public Windows {
public:
    // handler takes the local pages' calls of the application's commands.
    GtkWindows(App& app, CommandHandler handler);
    ~GtkWindows() override;

    Status build(const WindowSpec& spec) override;
    bool exists(const std::string& label) override;
    Status show(const std::string& label) override;
    Status hide(const std::string& label) override;
    Status unminimize(const std::string& label) override;
    Status set_focus(const std::string& label) override;
    Status reload(const std::string& label) override;
    Status unload(const std::string& label) override;
    Status reload_failed(const std::string& label) override;
    Status navigate(const std::string& label, const std::string& url) override;
    Status set_zoom(const std::string& label, double factor) override;
    Result<bool> is_visible(const std::string& label) override;
    Result<WindowSize> inner_size(const std::string& label) override;
    std::optional<std::string> url(const std::string& label) override;
    Status on_window_event(const std::string& label, WindowEventHandler handler) override;
    void use_activation_token(const std::string& token) override;

    // Main thread only: the web view of a window, for the backend's own
    // parts; none until the window is first shown.
    WebKitWebView* web_view(const std::string& label);
    GtkWidget* toplevel(const std::string& label);
    // The application the windows belong to, for the backend's own parts.
    App& app() { return app_; }

    // Main thread only. Every window has a vertical box above its web view
    // where the application menu puts its menu bar; the decorator runs for
    // each window built from now on.
    using Decorator = std::function<void(GtkWidget* window, GtkWidget* box)>;
    void set_decorator(Decorator decorator);
    void for_each(const Decorator& visit);

    // Main thread only: drops a destroyed window.
    void forget(const std::string& label);
    // Main thread only: ends the web process of the local pages numbered
    // process when none of them has a page loaded any more.
    void end_unused_process(int process);

    // Main thread only: the application ends; every page call still waiting
    // is answered, and none is taken any more.
    void close_bridges();

    struct Entry;

private:
    Status with_window(const std::string& label, const std::function<Status(Entry&)>& op);
    // Makes the window's web view and loads its first page. Main thread.
    void make_view(Entry& e);
    // The local pages' web process: a local view whose page is loaded, to
    // share it with, or none.
    Entry* local_process_owner();

    App& app_;
    CommandHandler handler_;
    std::map<std::string, std::unique_ptr<Entry>> windows_;  // main thread only
    Decorator decorator_;                                     // main thread only
};

// Main thread: the web view of a window of GtkWindows, none before its
// first show.
WebKitWebView* web_view_of(GtkWidget* window);

// The address under which the shell serves a local page.
std::string local_page_url(const std::string& page);

// Serves the local pages of this application under the local-page scheme.
// Main thread.
void register_local_pages(const App& app);
// Before the application goes: its pages are served no more.
void forget_local_pages(const App& app);
// Registers the local-page scheme on the web views' context (web_context.h).
// Main thread, once.
void register_local_page_scheme(WebKitWebContext* context);

}  // namespace halyx_desktop::shell::gtk
