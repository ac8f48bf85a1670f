/*
 * Provides fake versions of the shell services that tests drive: windows, cookie store, tray, app
 * menu, notifier, launch agent, URL opener, application and backend. Each fake records the calls
 * and values it receives in public fields that tests read back, and most can be set to fail or to
 * never answer. Shared state sits behind a mutex, and callbacks run outside it where the code
 * releases it first. FakeApp queues work that either run_pending or the thread from
 * start_main_thread runs. FakeBackend::build creates the FakeApp, and run then passes it to the
 * builder's setup hook.
 */
#include "fake_shell/fake_app.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "notifications/notification.h"

namespace halyx_desktop::fake {

// ---- windows ----------------------------------------------------------------

Status FakeWindows::op(const std::string& name, const std::string& label,
                       const std::function<void(FakeWindow&)>& f) {
    // before_call runs before mutex_ is taken, so a test's hook can call back into FakeWindows or
    // block without holding the lock.
    if (before_call) before_call(name + " " + label);
    std::lock_guard lock(mutex_);
    // Every attempt is recorded, as "show main", even when the label is unknown or the operation
    // is made to fail.
    calls.push_back(name + " " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    // The missing-window check comes first, so an unknown label reports "window not found" even
    // when its operation is listed in fail_ops.
    if (std::find(fail_ops.begin(), fail_ops.end(), name) != fail_ops.end())
        return fail(name + " failed");
    // f runs under mutex_, so it must not call a FakeWindows method that locks it;
    // present_with_token expects this.
    f(it->second);
    return success();
}

Status FakeWindows::build(const shell::WindowSpec& spec) {
    if (before_call) before_call("build " + spec.label);
    std::lock_guard lock(mutex_);
    calls.push_back("build " + spec.label);
    // A duplicate label is rejected before fail_ops is consulted, and the existing window is left
    // unchanged.
    if (windows.count(spec.label))
        return fail("a window with the label \"" + spec.label + "\" already exists");
    if (std::find(fail_ops.begin(), fail_ops.end(), "build") != fail_ops.end())
        return fail("build failed");
    FakeWindow w;
    w.spec = spec;
    w.visible = spec.visible;
    w.url = spec.url;
    w.inner = {static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height)};
    windows.emplace(spec.label, std::move(w));
    return success();
}

bool FakeWindows::exists(const std::string& label) {
    if (before_call) before_call("exists " + label);
    std::lock_guard lock(mutex_);
    return windows.count(label) > 0;
}

namespace {

// Acts only on a failed load in a window that is not unloaded: it clears the failure and counts
// one reload. Otherwise it changes nothing.
void retry_failed_load(FakeWindow& w) {
    if (!w.load_failed || w.unloaded) return;
    w.load_failed = false;
    w.reloads++;
}

}  // namespace

void FakeWindows::use_activation_token(const std::string& token) {
    // An empty token is ignored, so it cannot clear a token already held.
    if (token.empty()) return;
    std::lock_guard lock(mutex_);
    activation_token_ = token;
}

// Under the mutex, for a window that exists.
void FakeWindows::present_with_token(const std::string& label) {
    // Each token is used once: the first show or set_focus after use_activation_token records
    // "label token" and clears it, and later presents record nothing.
    if (activation_token_.empty()) return;
    token_presents.push_back(label + " " + activation_token_);
    activation_token_.clear();
}

Status FakeWindows::show(const std::string& label) {
    return op("show", label, [this, &label](FakeWindow& w) {
        // The retry comes before unloaded is cleared, so showing an unloaded window with a failed
        // load does not count a reload.
        retry_failed_load(w);
        w.visible = true;
        w.unloaded = false;
        present_with_token(label);
    });
}
Status FakeWindows::hide(const std::string& label) {
    return op("hide", label, [](FakeWindow& w) {
        // Hiding also drops focus.
        w.visible = false;
        w.focused = false;
    });
}
Status FakeWindows::unminimize(const std::string& label) {
    return op("unminimize", label, [](FakeWindow& w) { w.minimized = false; });
}
Status FakeWindows::set_focus(const std::string& label) {
    return op("set_focus", label, [this, &label](FakeWindow& w) {
        w.focused = true;
        present_with_token(label);
    });
}
Status FakeWindows::reload(const std::string& label) {
    return op("reload", label, [](FakeWindow& w) {
        w.reloads++;
        w.unloaded = false;
    });
}
Status FakeWindows::unload(const std::string& label) {
    return op("unload", label, [](FakeWindow& w) { w.unloaded = true; });
}
Status FakeWindows::reload_failed(const std::string& label) {
    return op("reload_failed", label, retry_failed_load);
}
Status FakeWindows::navigate(const std::string& label, const std::string& url) {
    return op("navigate", label, [&](FakeWindow& w) { w.url = url; });
}
Status FakeWindows::set_zoom(const std::string& label, double factor) {
    return op("set_zoom", label, [&](FakeWindow& w) { w.zoom = factor; });
}
Result<bool> FakeWindows::is_visible(const std::string& label) {
    bool visible = false;
    // The value is copied out under the lock; a failure from op is passed on with its text.
    Status st = op("is_visible", label, [&](FakeWindow& w) { visible = w.visible; });
    if (!st) return fail(st.error());
    return visible;
}
Result<shell::WindowSize> FakeWindows::inner_size(const std::string& label) {
    shell::WindowSize size;
    Status st = op("inner_size", label, [&](FakeWindow& w) { size = w.inner; });
    if (!st) return fail(st.error());
    return size;
}
std::optional<std::string> FakeWindows::url(const std::string& label) {
    // Unlike op, this skips before_call, calls and fail_ops, so tests can read the URL without
    // adding calls.
    std::lock_guard lock(mutex_);
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.url;
}
Status FakeWindows::on_window_event(const std::string& label, shell::WindowEventHandler handler) {
    // The handler replaces any earlier handler for the window.
    return op("on_window_event", label, [&](FakeWindow& w) { w.on_event = std::move(handler); });
}

std::vector<std::string> FakeWindows::calls_snapshot() {
    std::lock_guard lock(mutex_);
    return calls;
}

bool FakeWindows::request_close(const std::string& label) {
    shell::WindowEventHandler handler;
    {
        // The handler is copied under the lock and called without it, so it may call back into
        // FakeWindows. The request itself is not added to calls.
        std::lock_guard lock(mutex_);
        auto it = windows.find(label);
        if (it == windows.end()) return false;
        handler = it->second.on_event;
    }
    shell::WindowEvent event{shell::WindowEvent::Kind::CloseRequested, false};
    if (handler) handler(event);
    // A handler that sets prevent_close keeps the window. Otherwise the window is erased and later
    // operations on it report "window not found".
    if (event.prevent_close) return false;
    std::lock_guard lock(mutex_);
    windows.erase(label);
    return true;
}

// ---- cookies ----------------------------------------------------------------

void FakeCookieStore::cookies_for_url(const std::string&,
                                      std::function<void(Result<std::vector<shell::Cookie>>)> done) {
    std::unique_lock lock(mutex);
    // With never_answer set, done is never called, so the caller waits forever.
    if (never_answer) return;
    if (fail_reads) {
        auto text = *fail_reads;
        // The lock is released before done runs, so the callback can use the store again.
        lock.unlock();
        done(fail(text));
        return;
    }
    // The URL is ignored: every read returns a copy of all the cookies.
    auto copy = cookies;
    lock.unlock();
    done(std::move(copy));
}

void FakeCookieStore::add_cookie(const shell::Cookie& cookie, std::function<void(Status)> done) {
    {
        std::lock_guard lock(mutex);
        // added keeps every call in order. cookies keeps one entry per name, domain and path:
        // adding "a" for domain d and path / twice leaves a single "a", moved to the end.
        added.push_back(cookie);
        auto same = [&](const shell::Cookie& c) {
            return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
        };
        cookies.erase(std::remove_if(cookies.begin(), cookies.end(), same), cookies.end());
        cookies.push_back(cookie);
    }
    // done may be empty, and it is called outside the lock.
    if (done) done(success());
}

// ---- tray -------------------------------------------------------------------

shell::TrayMenuItem* FakeTray::item(const std::string& id) {
    // A linear search by id. Callers hold mutex, and the pointer is only good until create_menu
    // replaces items.
    for (auto& i : items)
        if (i.id == id) return &i;
    return nullptr;
}

Status FakeTray::create_menu(const std::vector<shell::TrayMenuItem>& menu) {
    std::lock_guard lock(mutex);
    // Replaces the whole menu, dropping any earlier text, enabled or checked changes.
    items = menu;
    return success();
}

Status FakeTray::create_icon(const shell::TrayIconSpec& spec) {
    std::lock_guard lock(mutex);
    icon = spec;
    tooltip = spec.tooltip;
    // The tooltip and images start from the spec. set_tooltip and set_icon change them later but
    // leave icon as it was created.
    images = spec.icon;
    return success();
}

bool FakeTray::icon_exists(const std::string& tray_id) {
    std::lock_guard lock(mutex);
    // True only when an icon was created and the latest one has this id.
    return icon && icon->id == tray_id;
}

Status FakeTray::set_item_text(const std::string& id, const std::string& text) {
    std::lock_guard lock(mutex);
    auto* i = item(id);
    if (!i) return fail("no such item: " + id);
    i->text = text;
    return success();
}

Status FakeTray::set_item_enabled(const std::string& id, bool enabled) {
    std::lock_guard lock(mutex);
    auto* i = item(id);
    if (!i) return fail("no such item: " + id);
    i->enabled = enabled;
    return success();
}

Status FakeTray::set_item_checked(const std::string& id, bool checked) {
    std::lock_guard lock(mutex);
    auto* i = item(id);
    if (!i) return fail("no such item: " + id);
    i->checked = checked;
    return success();
}

Result<bool> FakeTray::item_checked(const std::string& id) {
    std::lock_guard lock(mutex);
    auto* i = item(id);
    if (!i) return fail("no such item: " + id);
    return i->checked;
}

Status FakeTray::set_tooltip(const std::string& text) {
    std::lock_guard lock(mutex);
    tooltip = text;
    return success();
}

Status FakeTray::set_icon(const shell::TrayImages& icon_images) {
    std::lock_guard lock(mutex);
    images = icon_images;
    // image_sets counts set_icon calls only; create_icon does not add to it.
    image_sets++;
    return success();
}

// ---- menu, notifier, facilities ----------------------------------------------

Status FakeAppMenu::set_app_menu(const std::vector<shell::Submenu>& m) {
    // FakeAppMenu takes no lock, so it is only used from one thread at a time.
    menu = m;
    return success();
}

void FakeAppMenu::on_menu_event(std::function<void(const std::string&)> handler) {
    // Handlers add up and are never removed.
    handlers.push_back(std::move(handler));
}

Status FakeNotifier::set_notifying_application(const std::string& id) {
    std::lock_guard lock(mutex);
    // A second registration fails even with the same id, and this check comes before
    // fail_registration.
    if (app_id) return fail("the notifying application is already set");
    if (fail_registration) return fail(*fail_registration);
    app_id = id;
    return success();
}

bool FakeNotifier::notifying_application_set() {
    std::lock_guard lock(mutex);
    return app_id.has_value();
}

Status FakeNotifier::post(const shell::NativeNotification& n,
                          std::function<void(shell::NotificationAnswer)> on_answer) {
    std::lock_guard lock(mutex);
    // A failing post records nothing, and its on_answer is dropped.
    if (fail_posts) return fail(*fail_posts);
    posted.push_back(n);
    char name[16] = {};
    // The posting thread's name, up to 15 characters, and its stack size are recorded for each
    // post. The size stays 0 when the thread's attributes cannot be read.
    pthread_getname_np(pthread_self(), name, sizeof name);
    posting_threads.emplace_back(name);
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    posting_stacks.push_back(stack);
    // on_answer is held until a test or the destructor calls it.
    answers.push_back(std::move(on_answer));
    return success();
}

Result<bool> FakeLaunchAgent::is_registered() {
    // fail takes precedence, so registered is neither read nor changed while it is set.
    if (fail) return halyx_desktop::fail("launch agent unavailable");
    return registered.load();
}

Status FakeLaunchAgent::register_agent() {
    if (fail) return halyx_desktop::fail("launch agent unavailable");
    registered = true;
    return success();
}

Status FakeLaunchAgent::remove() {
    if (fail) return halyx_desktop::fail("launch agent unavailable");
    registered = false;
    return success();
}

Status FakeOpener::open_url(const std::string& url) {
    std::lock_guard lock(mutex);
    if (fail_opens) return fail(*fail_opens);
    opened.push_back(url);
    return success();
}

// ---- the application --------------------------------------------------------

FakeApp::FakeApp(std::filesystem::path data_dir, std::vector<std::string> args)
    : data_dir_(std::move(data_dir)), args_(std::move(args)), main_id_(std::this_thread::get_id()) {
    auto ctx = context::build_context(context::AssetTable{});
    // context_ is null when the context cannot be built from the empty asset table.
    context_ = ctx ? *ctx : nullptr;
}

FakeApp::~FakeApp() {
    runtime_.shutdown();
    // Notification threads outlive the tasks that started them: answer what
    // they wait for and let them end before this application goes away.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop polls every 5 ms for up to 10 seconds. It stops early once no notification threads
    // run.
    while (notifications::notification_threads_running() > 0 &&
           std::chrono::steady_clock::now() < give_up) {
        std::vector<std::function<void(shell::NotificationAnswer)>> pending;
        {
            std::lock_guard lock(notifier_.mutex);
            // Answers are swapped out under the lock and called without it, so an answer can lead
            // to a new post without deadlock.
            pending.swap(notifier_.answers);
        }
        for (auto& answer : pending)
            if (answer) answer(shell::NotificationAnswer::Dismissed);
        // Queued main-thread work runs here too, since the notification threads may wait on it.
        run_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The main thread is stopped only after the notification threads end or the 10 seconds pass.
    stop_main_thread();
}

Result<std::filesystem::path> FakeApp::app_data_dir() {
    if (data_dir_failure) return fail(*data_dir_failure);
    return data_dir_;
}

// main_id_ is the constructing thread until start_main_thread moves it to the thread it starts.
bool FakeApp::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

void FakeApp::post_to_main(std::function<void()> work) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(work));
    }
    // Waiters are notified after the lock is released.
    queue_cv_.notify_all();
}

void FakeApp::exit(int status) {
    // The first status sticks: exit(3) then exit(0) leaves 3.
    if (!exit_status) exit_status = status;
}

void FakeApp::run_pending() {
    // One item is taken at a time under the lock and run without it. Work posted while running is
    // run in the same call, and the loop returns only when the queue is empty.
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

void FakeApp::start_main_thread() {
    std::promise<void> started;
    auto ready = started.get_future();
    // Capturing started by reference is sound because ready.wait() blocks until it is set.
    // main_id_ is set before then, so on_main_thread is correct once this returns.
    main_thread_ = std::jthread([this, &started](std::stop_token stop) {
        main_id_ = std::this_thread::get_id();
        started.set_value();
        while (!stop.stop_requested()) {
            std::function<void()> work;
            {
                std::unique_lock lock(queue_mutex_);
                // Waking every 20 ms at most, the loop rechecks the stop token even if no
                // notification comes. Work still queued when stop is requested is never run.
                queue_cv_.wait_for(lock, std::chrono::milliseconds(20),
                                   [&] { return !queue_.empty() || stop.stop_requested(); });
                if (queue_.empty()) continue;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Work runs without the queue lock, so it can post more work.
            work();
        }
    });
    ready.wait();
}

void FakeApp::stop_main_thread() {
    // Does nothing when the thread was never started or has already been joined. The notify wakes
    // a wait in progress so it sees the stop request.
    if (main_thread_.joinable()) {
        main_thread_.request_stop();
        queue_cv_.notify_all();
        main_thread_.join();
    }
}

// ---- backend ----------------------------------------------------------------

Result<shell::Backend::Built> FakeBackend::build(shell::AppBuilder builder,
                                                 std::shared_ptr<const context::AppContext> context) {
    // The builder's items are recorded before the failure checks, so tests see them even when
    // build fails.
    builder_items = builder.items();
    if (fail_build) return fail(*fail_build);
    // No application is created here, so run must not be called after this result.
    if (another_instance) return Built::AnotherInstanceRuns;
    app = std::make_unique<FakeApp>(data_dir_);
    app->context_ = std::move(context);
    app->data_dir_failure = data_dir_failure;
    // The builder is kept for run, which needs build to have returned Ready so that app is set.
    builder_ = std::move(builder);
    return Built::Ready;
}

int FakeBackend::run() {
    if (builder_.setup_hook) {
        Status st = builder_.setup_hook(*app);
        if (!st) {
            // A failing setup hook leaves its report in stderr_text and makes run return 101.
            stderr_text = shell::setup_failure_report(st.error());
            return 101;
        }
    }
    // Returns the first status passed to exit, or 0 if exit was never called.
    return app->exit_status.value_or(0);
}

}  // namespace halyx_desktop::fake
