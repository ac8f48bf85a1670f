// An in-memory desktop shell for tests: it keeps the state the application
// asked for and records every call, so a test can read back what happened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "shell/builder.h"
#include "shell/shell.h"

namespace halyx_desktop::fake {

class FakeClock final : public Clock {
public:
    std::int64_t now = 1'700'000'000;
    std::int64_t offset = 0;  // local offset from UTC in seconds
    std::chrono::steady_clock::time_point mono{};

    std::int64_t now_unix() const override { return now; }
    std::int64_t local_offset_at(std::int64_t) const override { return offset; }
    std::chrono::steady_clock::time_point monotonic_now() const override { return mono; }
};

struct FakeWindow {
    shell::WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    double zoom = 1.0;
    shell::WindowSize inner;  // the spec's size until a test changes it
    int reloads = 0;
    bool unloaded = false;  // until the next show or reload
    bool load_failed = false;  // set by a test; loaded again by show or reload_failed
    std::string url;
    shell::WindowEventHandler on_event;
};

class FakeApp;

class FakeWindows final : public shell::Windows {
public:
    explicit FakeWindows(FakeApp& app) : app_(app) {}
    Status build(const shell::WindowSpec& spec) override;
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
    Result<shell::WindowSize> inner_size(const std::string& label) override;
    std::optional<std::string> url(const std::string& label) override;
    Status on_window_event(const std::string& label, shell::WindowEventHandler handler) override;
    void use_activation_token(const std::string& token) override;

    // Test controls. Operations named in fail_ops fail for every window.
    std::map<std::string, FakeWindow> windows;
    std::vector<std::string> fail_ops;
    std::vector<std::string> calls;  // "show main", "hide onboarding", ...
    // Each present (show, set_focus) that used an activation token: "main TOKEN".
    std::vector<std::string> token_presents;
    // A copy of calls that is safe while other threads use the windows.
    std::vector<std::string> calls_snapshot();
    // Runs on the caller's thread before every window operation.
    std::function<void(const std::string& call)> before_call;
    // Delivers a close request like the window's close button; returns whether it closed.
    bool request_close(const std::string& label);

private:
    Status op(const std::string& name, const std::string& label,
              const std::function<void(FakeWindow&)>& f);
    void present_with_token(const std::string& label);
    FakeApp& app_;
    std::string activation_token_;
    std::recursive_mutex mutex_;
    friend class FakeApp;
};

class FakeCookieStore final : public shell::CookieStore {
public:
    void cookies_for_url(const std::string& url,
                         std::function<void(Result<std::vector<shell::Cookie>>)> done) override;
    void add_cookie(const shell::Cookie& cookie, std::function<void(Status)> done) override;

    std::mutex mutex;
    std::vector<shell::Cookie> cookies;  // returned for every address
    std::optional<std::string> fail_reads;
    bool never_answer = false;
    std::vector<shell::Cookie> added;
};

class FakeTray final : public shell::Tray {
public:
    Status create_menu(const std::vector<shell::TrayMenuItem>& items) override;
    Status create_icon(const shell::TrayIconSpec& spec) override;
    bool icon_exists(const std::string& tray_id) override;
    Status set_item_text(const std::string& item_id, const std::string& text) override;
    Status set_item_enabled(const std::string& item_id, bool enabled) override;
    Status set_item_checked(const std::string& item_id, bool checked) override;
    Result<bool> item_checked(const std::string& item_id) override;
    Status set_tooltip(const std::string& text) override;
    Status set_icon(const shell::TrayImages& icon) override;

    std::mutex mutex;
    std::vector<shell::TrayMenuItem> items;
    std::optional<shell::TrayIconSpec> icon;
    std::string tooltip;
    shell::TrayImages images;
    int image_sets = 0;
    shell::TrayMenuItem* item(const std::string& id);
};

class FakeAppMenu final : public shell::AppMenu {
public:
    Status set_app_menu(const std::vector<shell::Submenu>& menu) override;
    void on_menu_event(std::function<void(const std::string&)> handler) override;
    std::vector<shell::Submenu> menu;
    std::vector<std::function<void(const std::string&)>> handlers;
};

class FakeNotifier final : public shell::Notifier {
public:
    Status set_notifying_application(const std::string& app_id) override;
    bool notifying_application_set() override;
    Status post(const shell::NativeNotification& notification,
                std::function<void(shell::NotificationAnswer)> on_answer) override;

    std::mutex mutex;
    std::optional<std::string> app_id;
    std::optional<std::string> fail_registration;
    std::optional<std::string> fail_posts;
    std::vector<shell::NativeNotification> posted;
    std::vector<std::string> posting_threads;  // the name of the thread of each post
    std::vector<std::size_t> posting_stacks;   // and its stack size
    std::vector<std::function<void(shell::NotificationAnswer)>> answers;
};

class FakeLaunchAgent final : public shell::LaunchAgent {
public:
    Result<bool> is_registered() override;
    Status register_agent() override;
    Status remove() override;
    // Page commands change the agent from several tasks at once.
    std::atomic<bool> registered{false};
    std::atomic<bool> fail{false};
};

class FakeOpener final : public shell::Opener {
public:
    Status open_url(const std::string& url) override;
    std::mutex mutex;
    std::vector<std::string> opened;
    std::optional<std::string> fail_opens;  // every open fails with this text
};

class FakeApp final : public shell::App {
public:
    explicit FakeApp(std::filesystem::path data_dir = {}, std::vector<std::string> args = {"halyx-desktop"});
    ~FakeApp() override;

    const context::AppContext& context() const override { return *context_; }
    shell::Runtime& runtime() override { return runtime_; }
    const Clock& clock() const override { return clock_; }
    shell::Windows& windows() override { return windows_; }
    shell::CookieStore& cookies() override { return cookies_; }
    shell::Tray& tray() override { return tray_; }
    shell::AppMenu& app_menu() override { return menu_; }
    shell::Notifier& notifier() override { return notifier_; }
    shell::LaunchAgent& launch_agent() override { return launch_agent_; }
    shell::Opener& opener() override { return opener_; }
    Result<std::filesystem::path> app_data_dir() override;
    std::vector<std::string> args() const override { return args_; }

    bool on_main_thread() const override;
    void post_to_main(std::function<void()> work) override;
    Result<std::filesystem::path> program_file() const override {
        if (program.empty()) return fail("no program file");
        return program;
    }
    void exit(int status) override;
    void restart() override { restarts++; }

    // Runs posted work on the calling thread until the queue is empty.
    void run_pending();
    // Starts a thread that plays the main thread, for tests with workers.
    void start_main_thread();
    void stop_main_thread();

    std::shared_ptr<const context::AppContext> context_;
    FakeClock clock_;
    FakeWindows windows_{*this};
    FakeCookieStore cookies_;
    FakeTray tray_;
    FakeAppMenu menu_;
    FakeNotifier notifier_;
    FakeLaunchAgent launch_agent_;
    FakeOpener opener_;
    std::optional<std::string> data_dir_failure;
    std::optional<int> exit_status;
    std::atomic<int> restarts = 0;
    std::filesystem::path program;  // what program_file() answers; empty: a failure

private:
    std::filesystem::path data_dir_;
    std::vector<std::string> args_;
    std::atomic<std::thread::id> main_id_;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    std::jthread main_thread_;
    shell::Runtime runtime_;
};

// A backend that builds a FakeApp and runs set-up once instead of a loop.
class FakeBackend final : public shell::Backend {
public:
    explicit FakeBackend(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}
    Result<Built> build(shell::AppBuilder builder,
                        std::shared_ptr<const context::AppContext> context) override;
    int run() override;
    void announce_start_failure(const std::string& app_name, const std::string& summary,
                                const std::string& detail) override {
        announced.push_back({app_name, summary, detail});
    }

    std::optional<std::string> fail_build;
    // Every failed start shown on the desktop: application, summary, detail.
    std::vector<std::vector<std::string>> announced;
    std::optional<std::string> data_dir_failure;
    bool another_instance = false;
    std::vector<std::string> builder_items;
    std::unique_ptr<FakeApp> app;
    std::string stderr_text;

private:
    std::filesystem::path data_dir_;
    shell::AppBuilder builder_;
};

}  // namespace halyx_desktop::fake
