#include "shell/gtk/gtk_app.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/context.h"
#include "shell/data_dir.h"
#include "shell/gtk/activation_token.h"
#include "shell/gtk/downloads.h"
#include "shell/gtk/gio_opener.h"
#include "shell/gtk/gtk_app_menu.h"
#include "shell/gtk/gtk_cookies.h"
#include "shell/gtk/gtk_notifier.h"
#include "shell/gtk/start_failure.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/gtk_windows.h"
#include "shell/gtk/web_context.h"
#include "shell/gtk/xdg_launch_agent.h"
#include "shell/replace.h"

namespace halyx_desktop::shell::gtk {

GtkApp::GtkApp(std::shared_ptr<const context::AppContext> context, std::vector<std::string> args,
               AppBuilder builder)
    : context_(std::move(context)),
      args_(std::move(args)),
      program_file_(locate_program_file()),
      held_program_(program_file_ ? HeldProgram(*program_file_) : HeldProgram()),
      builder_(std::move(builder)),
      main_thread_(std::this_thread::get_id()),
      windows_(std::make_unique<GtkWindows>(*this, builder_.command_handler)),
      cookies_(std::make_unique<GtkCookieStore>(*this)),
      tray_(std::make_unique<GtkTray>(*this)),
      app_menu_(std::make_unique<GtkAppMenu>(*this)),
      notifier_(std::make_unique<GtkNotifier>(*this)),
      launch_agent_(std::make_unique<XdgLaunchAgent>(*this, builder_.launch_agent_config.args)),
      opener_(std::make_unique<GioOpener>(*this)) {}

namespace {

// The status of a restart that started nothing.
constexpr int kRestartFailed = 1;

// Runs a blocking wind-down (joining threads) while the main thread keeps
// answering work posted to it: a thread that waits for the main thread (a
// window operation, a cookie read) must get its answer before it can end,
// even after the loop itself has stopped.
void wind_down_serving_main(const std::function<void()>& blocking) {
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        blocking();
        ended = true;
        g_main_context_wakeup(nullptr);
    });
    while (!ended) g_main_context_iteration(nullptr, TRUE);
    worker.join();
}

}  // namespace

GtkApp::~GtkApp() {
    wind_down_serving_main([this] { runtime_.shutdown(); });
    close_main_work();
    forget_local_pages(*this);
    forget_downloads(*this);
}

Windows& GtkApp::windows() { return *windows_; }
CookieStore& GtkApp::cookies() { return *cookies_; }
Tray& GtkApp::tray() { return *tray_; }
AppMenu& GtkApp::app_menu() { return *app_menu_; }
Notifier& GtkApp::notifier() { return *notifier_; }
LaunchAgent& GtkApp::launch_agent() { return *launch_agent_; }
Opener& GtkApp::opener() { return *opener_; }

Result<std::filesystem::path> GtkApp::app_data_dir() { return user_data_dir(context_->config.identifier); }

// Always queued, never run by the caller: g_main_context_invoke would run it
// at once on the calling thread whenever no thread owns the default context,
// which is the case before the loop starts (a second launch may already
// arrive) and after it has ended (tasks still run).
void GtkApp::post_to_main(std::function<void()> work) {
    std::lock_guard lock(main_mutex_);
    // After the wind-down nothing would run it: dropped (after the lock is released).
    if (main_closed_) return;
    main_work_.push_back(std::move(work));
    if (main_source_ == 0) main_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, run_main_work, this, nullptr);
}

int GtkApp::run_main_work(void* data) {
    auto* self = static_cast<GtkApp*>(data);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(self->main_mutex_);
        work.swap(self->main_work_);
        self->main_source_ = 0;
    }
    for (auto& w : work) w();
    return G_SOURCE_REMOVE;
}

// Main thread, once every task has ended: answers what is still queued and
// drops whatever is posted later.
void GtkApp::close_main_work() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(main_mutex_);
        main_closed_ = true;
        work.swap(main_work_);
        if (main_source_ != 0) g_source_remove(main_source_);
        main_source_ = 0;
    }
    for (auto& w : work) w();
}

void GtkApp::exit(int status) {
    exit_status_ = status;
    if (on_main_thread())
        gtk_main_quit();
    else
        post_to_main([] { gtk_main_quit(); });
}

void GtkApp::restart() {
    restart_requested_ = true;
    exit(0);
}

int GtkApp::run_loop() {
    register_local_pages(*this);
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
            auto* app = static_cast<GtkApp*>(data);
            if (app->builder_.setup_hook) {
                Status status = app->builder_.setup_hook(*app);
                if (!status) {
                    std::fprintf(stderr, "%s\n", setup_failure_report(status.error()).c_str());
                    std::fflush(stderr);
                    app->exit(101);
                }
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    windows_->close_bridges();
    return exit_status_;
}

namespace {

// This process's children, zombies included.
std::vector<pid_t> child_processes() {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == ::getpid()) children.push_back(std::stoi(name));
    }
    return children;
}

// Turns the loop until every child has ended and been reaped, or the time is up.
bool children_ended(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!child_processes().empty()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    }
    return true;
}

// WebKit ends its web and network processes once their web context is gone
// (GLib reaps them); whatever still runs after a while is killed, so that
// nothing of this run is left behind, not even a zombie of the next one.
void end_child_processes() {
    if (children_ended(std::chrono::seconds(5))) return;
    for (pid_t child : child_processes()) ::kill(child, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto left = child_processes(); !left.empty() && std::chrono::steady_clock::now() < until;
         left = child_processes()) {
        for (pid_t child : left) ::waitpid(child, nullptr, WNOHANG);
        g_usleep(10000);
    }
}

}  // namespace

GtkBackend::GtkBackend(int argc, char** argv) : args_(argv, argv + argc) {}

GtkBackend::~GtkBackend() = default;

Result<Backend::Built> GtkBackend::build(AppBuilder builder,
                                         std::shared_ptr<const context::AppContext> context) {
    if (builder.on_second_instance) {
        single_instance_ = std::make_unique<SingleInstance>(context->config.identifier);
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        auto outcome = single_instance_->acquire(Launch::from_environment(args_, ec ? std::string() : cwd.string()));
        if (!outcome) {
            single_instance_.reset();
            return fail(outcome.error());
        }
        if (*outcome == SingleInstance::Outcome::HandedOver) return Built::AnotherInstanceRuns;
        // Updates are installed only by the instance that holds this place,
        // so a new file left beside the program file now is one whose
        // install never finished; a later launch, which hands over, never
        // gets here to remove a running install's file.
        if (auto program = locate_program_file()) remove_left_siblings(*program);
    }
    // The windows' application id (Wayland) and class (X11) are the
    // identifier, which names the desktop entry and is its StartupWMClass:
    // the desktop matches the windows to the entry's name and icon. The
    // program name before GTK starts (it takes it as the Wayland id and the
    // X11 instance name), the class after (GTK sets its own, the name with a
    // capital, while it starts); both before any window exists.
    g_set_prgname(context->config.identifier.c_str());
    g_set_application_name(context->display_name().c_str());
    forget_unusable_runtime_paths();
    forget_missing_accessibility_bus();
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr)) {
        // The process ends without destroying the backend: the place is
        // given up here, its socket and the directory made for it removed,
        // as above.
        single_instance_.reset();
        return fail("cannot open a display (" + display_tried() + ")");
    }
    gdk_set_program_class(context->config.identifier.c_str());
    app_ = std::make_unique<GtkApp>(std::move(context), args_, std::move(builder));
    if (single_instance_) {
        // Downloads under way are the one instance's: what is left of them
        // now is a killed program's.
        remove_left_downloads(*app_);
        GtkApp* app = app_.get();
        single_instance_->listen([app, wayland = wayland_display()](Launch launch) {
            app->builder().on_second_instance(*app, launch.args, launch.cwd,
                                              launch_activation_token(launch, wayland));
        });
    }
    return Built::Ready;
}

int GtkBackend::run() {
    int status = app_->run_loop();
    wind_down_serving_main([this] { single_instance_.reset(); });
    if (!app_->restart_requested()) {
        // A quit ends the application here rather than leaving it to the end
        // of the process, which runs no destructor: its tasks stop, its
        // downloads under way are cancelled, their folders removed and their
        // notifications closed, its windows go. The web processes end with
        // the process.
        app_.reset();
        return status;
    }
    // The program's path, not /proc/self/exe: after an update that names
    // the replaced, deleted file.
    const auto program = app_->program_file();
    const auto args = app_->args();
    const auto previous = app_->take_held_program();
    const auto& context = app_->context();
    const std::string name = context.display_name();
    const std::string version = context.identity.version.to_string();
    // The application ends as a quit ends it, before the new program
    // starts: tasks stopped (the stream's connection closed), windows,
    // web views and their processes gone.
    app_.reset();
    release_web_context();
    end_child_processes();
    Status started = program ? exec_program(*program, args) : Status(fail(program.error()));
    // An update that does not start (a build this machine cannot run
    // that passed for one) would leave no program at all: the program
    // as it was goes back in its place and starts again.
    if (program) {
        std::fprintf(stderr, "Halyx could not start the update: %s\n", started.error().c_str());
        if (Status back = previous.put_back(*program); back) {
            post_start_failure(name, "The update of " + name + " could not start",
                               "It failed with \"" + started.error() + "\". " + name + " " + version +
                                   " starts again in its place.");
            started = exec_program(*program, args);
        } else {
            started = fail("the program could not be put back: " + back.error());
        }
    }
    std::fprintf(stderr, "Halyx could not restart: %s\n", started.error().c_str());
    std::fflush(stderr);
    post_start_failure(name, name + " could not restart", started.error());
    return kRestartFailed;
}

void GtkBackend::announce_start_failure(const std::string& app_name, const std::string& summary,
                                        const std::string& detail) {
    post_start_failure(app_name, summary, detail);
}

}  // namespace halyx_desktop::shell::gtk
