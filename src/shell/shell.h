// The platform seam. Logic talks to the desktop only through these small
// interfaces; src/shell/gtk implements them on GTK 3 and WebKitGTK, and
// tests/fake_shell implements them in memory.
//
// Threading: every operation here may be called from any thread unless its
// comment says otherwise. A backend carries window, menu, tray and cookie work
// out on the main thread; a caller on another thread waits for the result, a
// caller on the main thread runs it inline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/image.h"
#include "core/result.h"
#include "shell/program.h"
#include "shell/registry.h"
#include "shell/runtime.h"

namespace halyx_desktop::context {
struct AppContext;
}

namespace halyx_desktop::shell {

using halyx_desktop::Image;
using halyx_desktop::Rgba;

// ---- windows --------------------------------------------------------------

enum class NewWindowAnswer { Allow, Deny };

// True loads the address in the window. hand_on says whether an address
// the hook refuses may go on to the system's handler: the backend allows it
// for each click or key of the user's, and once per page for what the page
// does by itself (its script, a redirect, one of its frames).
using NavigationHook = std::function<bool(const std::string& url, bool hand_on)>;
using NewWindowHook = std::function<NewWindowAnswer(const std::string& url)>;

struct WindowSpec {
    std::string label;
    // An external address, or with local_page the key of a local page ("settings.html").
    std::string url;
    bool local_page = false;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    std::optional<Rgba> background;
    bool centered = false;
    bool visible = true;
    bool zoom_hotkeys = true;
    NavigationHook on_navigation;
    NewWindowHook on_new_window;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Other };
    Kind kind = Kind::Other;
    // Set by a handler of CloseRequested to keep the window open.
    bool prevent_close = false;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

// In the toolkit's logical pixels.
struct WindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class Windows {
public:
    virtual ~Windows() = default;
    // Refused when a window with the label already exists.
    virtual Status build(const WindowSpec& spec) = 0;
    virtual bool exists(const std::string& label) = 0;
    virtual Status show(const std::string& label) = 0;
    virtual Status hide(const std::string& label) = 0;
    virtual Status unminimize(const std::string& label) = 0;
    virtual Status set_focus(const std::string& label) = 0;
    virtual Status reload(const std::string& label) = 0;
    // Drops the page of a hidden window, and what it holds, until the window
    // is next shown or reloaded, which loads its address afresh. A window
    // built hidden starts so.
    virtual Status unload(const std::string& label) = 0;
    // Loads the window's page again when its last load got no page from the
    // server (a network or TLS failure); a page the server sent, an HTTP
    // error page among them, stays. Showing the window does the same, and
    // a shown window does it by itself after a wait that grows with each
    // failure, or at once when the network comes back.
    virtual Status reload_failed(const std::string& label) = 0;
    virtual Status navigate(const std::string& label, const std::string& url) = 0;
    virtual Status set_zoom(const std::string& label, double factor) = 0;
    virtual Result<bool> is_visible(const std::string& label) = 0;
    // The size of the window's content: its web view, without the menu bar.
    virtual Result<WindowSize> inner_size(const std::string& label) = 0;
    // The address the window's web view shows, none before its first load.
    virtual std::optional<std::string> url(const std::string& label) = 0;
    virtual Status on_window_event(const std::string& label, WindowEventHandler handler) = 0;
    // The desktop's proof that the user asked for what follows (a launcher's,
    // a tray host's or a notification server's activation token): the next
    // window brought to the front (show, set_focus) presents with it, so the
    // desktop lets it take the focus. Used once; the backend drops a token
    // that no present used within seconds. An empty token does nothing.
    virtual void use_activation_token(const std::string& token) = 0;
};

// ---- cookies of the main window's web view --------------------------------

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    std::optional<std::int64_t> expires;  // seconds since the epoch
    std::optional<std::int64_t> max_age;  // seconds
    bool secure = false;
    bool http_only = false;
    std::string same_site;  // "", "Lax", "Strict" or "None"
};

class CookieStore {
public:
    virtual ~CookieStore() = default;
    // Main thread only. done runs later on the main thread, exactly once.
    virtual void cookies_for_url(const std::string& url,
                                 std::function<void(Result<std::vector<Cookie>>)> done) = 0;
    virtual void add_cookie(const Cookie& cookie, std::function<void(Status)> done) = 0;
};

// ---- tray -----------------------------------------------------------------

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    bool check = false;
    bool checked = false;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class State { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Up;
};

// The tray icon's image at several sizes; the host draws the one that fits.
using TrayImages = std::vector<Image>;

struct TrayIconSpec {
    std::string id;
    TrayImages icon;
    std::string tooltip;
    bool menu_on_left_click = false;
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

class Tray {
public:
    virtual ~Tray() = default;
    // The menu first, then the icon that carries it.
    virtual Status create_menu(const std::vector<TrayMenuItem>& items) = 0;
    virtual Status create_icon(const TrayIconSpec& spec) = 0;
    virtual bool icon_exists(const std::string& tray_id) = 0;
    virtual Status set_item_text(const std::string& item_id, const std::string& text) = 0;
    virtual Status set_item_enabled(const std::string& item_id, bool enabled) = 0;
    virtual Status set_item_checked(const std::string& item_id, bool checked) = 0;
    virtual Result<bool> item_checked(const std::string& item_id) = 0;
    virtual Status set_tooltip(const std::string& text) = 0;
    virtual Status set_icon(const TrayImages& icon) = 0;
};

// ---- application menu -----------------------------------------------------

enum class PredefinedItem { About, Hide, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuEntry {
    std::optional<PredefinedItem> predefined;
    std::string id;    // ordinary items only
    std::string text;  // empty: the shell's standard text of a predefined item
    std::string accelerator;
};

struct Submenu {
    std::string title;
    std::vector<MenuEntry> entries;
};

class AppMenu {
public:
    virtual ~AppMenu() = default;
    // Main thread only. Replaces a menu that was set before.
    virtual Status set_app_menu(const std::vector<Submenu>& menu) = 0;
    virtual void on_menu_event(std::function<void(const std::string& id)> handler) = 0;
};

// ---- native notifications -------------------------------------------------

struct NativeNotification {
    std::string id;  // a random version 4 UUID
    std::string title;
    std::string body;
    std::string icon_path;
};

enum class NotificationAnswer { Clicked, Dismissed };

class Notifier {
public:
    virtual ~Notifier() = default;
    // Sets the notifying application by its identifier, which names its
    // desktop entry; allowed once per process.
    virtual Status set_notifying_application(const std::string& app_id) = 0;
    // Whether the notifying application of this process has been set.
    virtual bool notifying_application_set() = 0;
    // Posts the notification; on_answer runs at most once, on any thread.
    virtual Status post(const NativeNotification& notification,
                        std::function<void(NotificationAnswer)> on_answer) = 0;
};

// ---- facilities -----------------------------------------------------------

class LaunchAgent {
public:
    virtual ~LaunchAgent() = default;
    virtual Result<bool> is_registered() = 0;
    virtual Status register_agent() = 0;
    // Removing when nothing is registered succeeds.
    virtual Status remove() = 0;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Opens the address with the system's default handler for it.
    // kNotificationSettingsUrl opens the system's notification settings.
    virtual Status open_url(const std::string& url) = 0;
};

// The address by which the introduction asks for the system's notification
// settings; an opener maps it to the desktop's own settings program.
inline constexpr const char* kNotificationSettingsUrl =
    "x-apple.systempreferences:com.apple.preference.notifications";

// ---- the application handle -----------------------------------------------

class App {
public:
    virtual ~App() = default;

    template <class T>
    bool manage(std::shared_ptr<T> record) {
        return registry_.manage(std::move(record));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return registry_.state<T>();
    }

    virtual const context::AppContext& context() const = 0;
    virtual Runtime& runtime() = 0;
    virtual const Clock& clock() const = 0;
    virtual Windows& windows() = 0;
    virtual CookieStore& cookies() = 0;
    virtual Tray& tray() = 0;
    virtual AppMenu& app_menu() = 0;
    virtual Notifier& notifier() = 0;
    virtual LaunchAgent& launch_agent() = 0;
    virtual Opener& opener() = 0;

    // The per-user data directory of the application, or the shell's failure text.
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    // The process's command line, the program's own path first.
    virtual std::vector<std::string> args() const = 0;

    virtual bool on_main_thread() const = 0;
    virtual void post_to_main(std::function<void()> work) = 0;

    // The file the running program was started from (see locate_program_file):
    // an update replaces it, and restart() starts it again.
    virtual Result<std::filesystem::path> program_file() const { return locate_program_file(); }

    // Stops the event loop; the process ends with the status.
    virtual void exit(int status) = 0;
    // Stops the event loop and starts program_file() again with args() in
    // place of this process.
    virtual void restart() = 0;

private:
    StateRegistry registry_;
};

// Runs work on the main thread and returns its result. On the main thread it
// runs inline; elsewhere it posts and waits, so it must never be the main
// thread that waits.
template <class F>
auto run_on_main(App& app, F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (app.on_main_thread()) return work();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto answer = task->get_future();
    app.post_to_main([task] { (*task)(); });
    return answer.get();
}

}  // namespace halyx_desktop::shell
