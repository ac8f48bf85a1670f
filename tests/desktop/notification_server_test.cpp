// The notification server misbehaving under the real backend: one that goes
// away while a notification is open, one that never answers, and dunst
// coming back. The application's loop must stay responsive throughout, and
// every notification must end.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_notifier.h"

using namespace halyx_desktop;
using namespace std::chrono_literals;

namespace {

using halyx_desktop::testing::run_command;
using halyx_desktop::testing::wait_until;

// Well-known bus name that the wrapper's dunst, the silent server and the restarted dunst each
// take in turn.
constexpr const char* kName = "org.freedesktop.Notifications";

// Parses dunstctl's count of notifications on screen; output that is not a number reads as 0.
int displayed() { return std::atoi(run_command("dunstctl count displayed").c_str()); }

bool name_has_owner() {
    // The bus replies "(true,)" or "(false,)", so a search for "true" is enough to tell the two
    // apart.
    return run_command(std::string("gdbus call --session --dest org.freedesktop.DBus --object-path / "
                                   "--method org.freedesktop.DBus.NameHasOwner ") +
                       kName)
               .find("true") != std::string::npos;
}

// The process that owns the notification name (the wrapper's dunst).
pid_t server_pid() {
    // Asks the bus for the process ID of the connection that holds kName.
    const std::string reply = run_command(std::string("gdbus call --session --dest org.freedesktop.DBus "
                                                      "--object-path / --method "
                                                      "org.freedesktop.DBus.GetConnectionUnixProcessID ") +
                                          kName);
    // "(uint32 1234,)"
    const auto value = reply.find(' ');
    // For the reply "(uint32 1234,)", find gives the space at index 7 and atol reads "1234,)" up
    // to the comma, giving 1234; a reply with no space, such as an error message, gives -1.
    return value == std::string::npos ? -1 : static_cast<pid_t>(std::atol(reply.c_str() + value + 1));
}

// A notification server that takes the name and never answers a call. It
// runs on a connection and a thread of its own; destroying it closes the
// connection, after which the bus answers the pending calls with an error.
class SilentServer {
public:
    // Blocks until the server thread has tried to take the name, so ok() is final as soon as
    // construction returns.
    SilentServer() {
        std::promise<bool> owned;
        auto ready = owned.get_future();
        // The lambda may capture the local promise by reference because ready.get() below does not
        // return until run has called set_value.
        thread_ = std::thread([this, &owned] { run(owned); });
        ok_ = ready.get();
    }
    ~SilentServer() {
        // Runs the quit on the server's own context so that g_main_loop_run returns on that
        // thread; join then waits for run's cleanup.
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }
    // True only when the object was registered and the bus made this connection the primary owner
    // of kName.
    bool ok() const { return ok_; }
    // Counts every call received, whatever the method; it is atomic because the test thread reads
    // it while the server thread writes it.
    int calls() const { return calls_; }

private:
    // Introspection data for the four Notifications methods; registering it lets the connection
    // dispatch each of these calls to on_call.
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";

    // Only the invocation and the user data are used; the arguments are ignored and no reply is
    // ever returned.
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* server = static_cast<SilentServer*>(self);
        ++server->calls_;
        // Holding the invocation without returning a value leaves the caller's call pending until
        // the connection closes.
        server->unanswered_.push_back(invocation);  // kept, never answered
    }

    // Everything runs on this thread's own context, so the server's dispatch never waits on the
    // application's loop.
    void run(std::promise<bool>& owned) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // A connection of its own, not the shared session bus, so closing it drops the name and
        // the pending calls without touching the application's connection.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        // Only method calls are handled; the property get and set handlers are left null.
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        bool ok = connection && info &&
                  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                    info->interfaces[0], &vtable, this, nullptr, nullptr) > 0;
        if (ok) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", kName, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                -1, nullptr, nullptr);
            guint32 result = 0;
            if (reply) g_variant_get(reply, "(u)", &result);
            // RequestName with no flags returns 1 only for the primary owner; any other reply
            // means the name stays with someone else, and the constructor reports failure.
            ok = result == 1;  // the primary owner
            if (reply) g_variant_unref(reply);
        }
        // Unblocks the constructor before the loop starts, whatever the outcome.
        owned.set_value(ok);
        // Without ownership the loop is skipped and cleanup runs at once.
        if (ok) g_main_loop_run(loop_);
        // Drops the held invocations after the loop ends; the close below then lets the bus answer
        // their callers with an error.
        for (auto* invocation : unanswered_) g_object_unref(invocation);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (info) g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bool ok_ = false;
    std::atomic<int> calls_{0};
    std::vector<GDBusMethodInvocation*> unanswered_;
};

// The longest time the main loop went without running a 20 ms timer.
struct LoopWatch {
    // Guards last and longest, which the timer on the main loop and the test thread both touch.
    std::mutex mutex;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::chrono::milliseconds longest{0};

    // Called every 20 ms while the main loop runs; a gap much longer than that means the loop was
    // blocked.
    static gboolean tick(gpointer self) {
        auto* watch = static_cast<LoopWatch*>(self);
        std::lock_guard lock(watch->mutex);
        const auto now = std::chrono::steady_clock::now();
        watch->longest = std::max(watch->longest,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(now - watch->last));
        watch->last = now;
        return G_SOURCE_CONTINUE;
    }
    // The longest gap since the last take, the one still open included.
    std::chrono::milliseconds take() {
        std::lock_guard lock(mutex);
        const auto open = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last);
        const auto longest_gap = std::max(longest, open);
        longest = std::chrono::milliseconds(0);
        return longest_gap;
    }
};

// One posted notification: the post's outcome and its answer.
struct Post {
    // Set once post returns; if the server never answers, post has not returned and this stays
    // unset.
    std::promise<Status> posted;
    std::promise<shell::NotificationAnswer> answered;
    // Makes sure answered is set at most once; a second set_value on a promise throws.
    std::once_flag once;

    // Posts on a detached thread so the caller can watch the main loop while post blocks. The
    // shared_ptr keeps the Post alive for the thread and the callback, but app must outlive both.
    static std::shared_ptr<Post> start(shell::App& app, const std::string& title) {
        auto post = std::make_shared<Post>();
        std::thread([&app, post, title] {
            shell::NativeNotification n{"5f0c6b1e-8d3a-4c2f-9b7e-1a2b3c4d5e6f", title, "body", ""};
            post->posted.set_value(app.notifier().post(n, [post](shell::NotificationAnswer a) {
                std::call_once(post->once, [&] { post->answered.set_value(a); });
            }));
        }).detach();
        return post;
    }
};

// Waits up to limit and returns the value, or nullopt on timeout; get consumes the future, so call
// it at most once per future.
template <class T>
std::optional<T> within(std::future<T>& f, std::chrono::milliseconds limit) {
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
}

}  // namespace

TEST(NotificationServer, GoesAwayNeverAnswersAndComesBack) {
    // The wrapper's dunst is stopped by pid, so the test cannot go on without it.
    const pid_t wrapper_dunst = server_pid();
    ASSERT_GT(wrapper_dunst, 0);
    // Both the restarted dunst and the wrapper's dunst read the dunstrc under XDG_RUNTIME_DIR.
    const std::string dunst_config = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/dunstrc";
    halyx_desktop::testing::Child own_dunst;

    // Written only by the worker thread and read only after backend.run has returned, so it needs
    // no locking.
    struct Seen {
        bool shown_before = false;
        std::optional<shell::NotificationAnswer> answer_when_gone;
        std::chrono::milliseconds longest_stall{0};
        int silent_calls = 0;
        bool silent_post_pending = false;
        std::optional<bool> silent_post_ok;
        bool shown_after = false;
        std::optional<shell::NotificationAnswer> answer_after;
    } seen;

    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    LoopWatch watch;
    shell::AppBuilder builder;
    builder.setup([&](shell::App& app) -> Status {
        // Registers the notifying application before anything is posted, as set-up does.
        if (Status st = app.notifier().set_notifying_application(app.context().config.identifier); !st) return st;
        // The timer goes on the default context, the one the application's loop runs, so LoopWatch
        // measures that loop.
        g_timeout_add(20, &LoopWatch::tick, &watch);
        std::thread([&] {
            // A notification on screen when the server goes away ends.
            auto open = Post::start(app, "Open when dunst goes");
            auto open_answer = open->answered.get_future();
            seen.shown_before = wait_until([] { return displayed() == 1; }, 10s);
            // Removes the server while the notification is still open.
            kill(wrapper_dunst, SIGTERM);
            wait_until([] { return !name_has_owner(); }, 10s);
            // The open notification must end with an answer even though no server is left to close
            // it.
            seen.answer_when_gone = within(open_answer, 5s);

            // A server that never answers stalls nothing but the post itself.
            std::optional<SilentServer> silent;
            // Built on the worker thread, so the constructor's wait for the name never blocks the
            // main loop.
            silent.emplace();
            if (silent->ok()) {
                // Discards earlier gaps, such as those while dunst was starting and stopping, so
                // only the silent phase is measured.
                watch.take();
                auto stuck = Post::start(app, "Never answered");
                auto stuck_posted = stuck->posted.get_future();
                // Three seconds with the call unanswered; longest_stall must stay under 1 s for
                // the loop to count as responsive.
                std::this_thread::sleep_for(3s);
                seen.longest_stall = watch.take();
                seen.silent_calls = silent->calls();
                // wait_for(0s) checks without blocking; post must still be waiting on the silent
                // server.
                seen.silent_post_pending = stuck_posted.wait_for(0s) != std::future_status::ready;
                // Gone: the bus answers the pending calls with an error.
                silent.reset();
                // The error the bus sends once the connection closes must make post return a
                // failed Status.
                if (auto result = within(stuck_posted, 10s)) seen.silent_post_ok = result->ok();
            }
            // Does nothing after the reset above; it destroys the server when it failed to take
            // the name.
            silent.reset();

            // dunst back: notifications show again.
            own_dunst = halyx_desktop::testing::spawn({"dunst", "-config", dunst_config});
            wait_until([] { return name_has_owner(); }, 10s);
            auto later = Post::start(app, "After dunst came back");
            auto later_answer = later->answered.get_future();
            seen.shown_after = wait_until([] { return displayed() == 1; }, 10s);
            // Closing the notification must answer Dismissed.
            run_command("dunstctl close-all");
            seen.answer_after = within(later_answer, 10s);
            // Ends backend.run; every recorded value is read after it returns.
            app.exit(0);
        }).detach();
        return success();
    });
    ASSERT_TRUE(backend.build(std::move(builder), *context::build_context({})).ok());
    EXPECT_EQ(backend.run(), 0);
    // The pid is set only when the spawn ran.
    if (own_dunst.pid > 0) {
        kill(own_dunst.pid, SIGTERM);
        halyx_desktop::testing::wait_exit(own_dunst.pid, 10s);
    }

    EXPECT_TRUE(seen.shown_before);
    EXPECT_EQ(seen.answer_when_gone, shell::NotificationAnswer::Dismissed)
        << "a notification whose server went away never ended";
    EXPECT_GT(seen.silent_calls, 0);
    EXPECT_TRUE(seen.silent_post_pending);
    EXPECT_LT(seen.longest_stall, 1s) << "the main loop stalled on a server that never answers";
    EXPECT_EQ(seen.silent_post_ok, false);
    EXPECT_TRUE(seen.shown_after);
    EXPECT_EQ(seen.answer_after, shell::NotificationAnswer::Dismissed);
}

// The news of a server leaving reaches the notifier's thread through its
// loop, so a show can run before it: here the server leaves, the next one
// comes and takes a notification while the notifier's thread takes no news.
// That notification stays open when the news comes, and its click is followed.
TEST(NotificationServer, ANotificationTakenByTheNextServerOutlivesTheNewsOfTheLastOneLeaving) {
    // As in the first test, the wrapper's dunst is the one made to leave.
    const pid_t wrapper_dunst = server_pid();
    ASSERT_GT(wrapper_dunst, 0);
    const std::string dunst_config = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/dunstrc";
    halyx_desktop::testing::Child next_dunst;

    // Starts as a failure so that the assertion below has a message if the lambda never sets it.
    Status posted = fail("not posted");
    bool shown = false;
    std::optional<shell::NotificationAnswer> answer;

    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    shell::AppBuilder builder;
    builder.setup([&](shell::App& app) -> Status {
        if (Status st = app.notifier().set_notifying_application(app.context().config.identifier); !st) return st;
        // run_on_notifier_thread exists only on the GTK notifier, hence the cast.
        auto* notifier = dynamic_cast<shell::gtk::GtkNotifier*>(&app.notifier());
        if (!notifier) return fail("not the libnotify backend");
        std::thread([&, notifier] {
            auto post = std::make_shared<Post>();
            auto answered = post->answered.get_future();
            // The whole change of server and the post run inside one task on the notifier's
            // thread, so that thread cannot take the news of the old server leaving until the next
            // server already holds the notification.
            posted = notifier->run_on_notifier_thread([&]() -> Status {
                kill(wrapper_dunst, SIGTERM);
                if (!wait_until([] { return !name_has_owner(); }, 10s)) return fail("dunst did not leave");
                gchar* dunst = g_find_program_in_path("dunst");
                if (!dunst) return fail("no dunst");
                next_dunst = halyx_desktop::testing::spawn({dunst, "-config", dunst_config});
                g_free(dunst);
                // Both waits are bounded; a failure ends the task with a message instead of
                // hanging.
                if (!wait_until([] { return name_has_owner(); }, 10s)) return fail("dunst did not come back");
                // On the notifier's thread, the post runs at once.
                shell::NativeNotification n{"5f0c6b1e-8d3a-4c2f-9b7e-1a2b3c4d5e6f", "Posted to the next server",
                                            "body", ""};
                return app.notifier().post(n, [post](shell::NotificationAnswer a) {
                    std::call_once(post->once, [&] { post->answered.set_value(a); });
                });
            });
            // Whatever the thread was sent while it was busy, the news
            // included, has been taken once this has run.
            (void)notifier->run_on_notifier_thread([] { return success(); });
            if (posted) {
                shown = wait_until([] { return displayed() == 1; }, 10s);
                // Clicks the notification; the answer must be Clicked, not the Dismissed that the
                // old server's leaving would give.
                run_command("dunstctl action 0");
                answer = within(answered, 10s);
            }
            app.exit(0);
        }).detach();
        return success();
    });
    ASSERT_TRUE(backend.build(std::move(builder), *context::build_context({})).ok());
    EXPECT_EQ(backend.run(), 0);
    // Stops the dunst this test spawned; the pid is set only when that spawn ran.
    if (next_dunst.pid > 0) {
        kill(next_dunst.pid, SIGTERM);
        halyx_desktop::testing::wait_exit(next_dunst.pid, 10s);
    }

    ASSERT_TRUE(posted) << posted.error();
    EXPECT_TRUE(shown);
    EXPECT_EQ(answer, shell::NotificationAnswer::Clicked)
        << "the news of the old server leaving ended the notification the next server took";
}
