// The Linux backend: GTK 3 with WebKitGTK 4.1 on the main thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/builder.h"
#include "shell/program.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace halyx_desktop::shell::gtk {

class GtkWindows;
class GtkCookieStore;
class GtkTray;
class GtkAppMenu;
class GtkNotifier;
class XdgLaunchAgent;
class GioOpener;

class GtkApp final : public App {
public:
    GtkApp(std::shared_ptr<const context::AppContext> context, std::vector<std::string> args,
           AppBuilder builder);
    ~GtkApp() override;

    const context::AppContext& context() const override { return *context_; }
    Runtime& runtime() override { return runtime_; }
    const Clock& clock() const override { return system_clock(); }
    Windows& windows() override;
    CookieStore& cookies() override;
    Tray& tray() override;
    AppMenu& app_menu() override;
    Notifier& notifier() override;
    LaunchAgent& launch_agent() override;
    Opener& opener() override;

    Result<std::filesystem::path> app_data_dir() override;
    std::vector<std::string> args() const override { return args_; }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    void post_to_main(std::function<void()> work) override;
    Result<std::filesystem::path> program_file() const override { return program_file_; }
    void exit(int status) override;
    void restart() override;

    const AppBuilder& builder() const { return builder_; }
    bool restart_requested() const { return restart_requested_; }
    // The program file as it was at start (see HeldProgram), handed to the restart.
    HeldProgram take_held_program() { return std::move(held_program_); }
    // Runs the GTK loop until exit; set-up runs once when the loop is ready.
    int run_loop();

private:
    std::shared_ptr<const context::AppContext> context_;
    std::vector<std::string> args_;
    // Found at start, while the executable's entry still names the file.
    Result<std::filesystem::path> program_file_;
    HeldProgram held_program_;
    AppBuilder builder_;
    std::thread::id main_thread_;
    Runtime runtime_;
    std::unique_ptr<GtkWindows> windows_;
    std::unique_ptr<GtkCookieStore> cookies_;
    std::unique_ptr<GtkTray> tray_;
    std::unique_ptr<GtkAppMenu> app_menu_;
    std::unique_ptr<GtkNotifier> notifier_;
    std::unique_ptr<XdgLaunchAgent> launch_agent_;
    std::unique_ptr<GioOpener> opener_;
    std::atomic<int> exit_status_{0};
    bool restart_requested_ = false;

    // Work posted for the main thread, run by an idle source of the default
    // context; closed once the application winds down.
    static int run_main_work(void* self);
    void close_main_work();
    std::mutex main_mutex_;
    std::deque<std::function<void()>> main_work_;
    unsigned main_source_ = 0;
    bool main_closed_ = false;
};

class GtkBackend final : public Backend {
public:
    GtkBackend(int argc, char** argv);
    ~GtkBackend() override;

    Result<Built> build(AppBuilder builder,
                        std::shared_ptr<const context::AppContext> context) override;
    int run() override;
    // A desktop notification, when a notification server answers within a second.
    void announce_start_failure(const std::string& app_name, const std::string& summary,
                                const std::string& detail) override;

private:
    std::vector<std::string> args_;
    std::unique_ptr<SingleInstance> single_instance_;
    std::unique_ptr<GtkApp> app_;
};

}  // namespace halyx_desktop::shell::gtk
