/*
 * Tests the shell's concurrency pieces. StateRegistry holds one shared state per type. WakeSignal
 * is a one-slot wake-up that stores at most one signal and can be ended by a stop token. Runtime
 * runs stoppable tasks and blocking work on its own threads, and other helpers run a function on a
 * named thread. The last test checks the order in which the Settings and Updates mutexes may be
 * nested. Exceptions thrown on these threads are expected as one-line reports on standard error,
 * not as crashes, and the timing-dependent tests wait with limits or repeat.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "preferences/settings.h"
#include "shell/registry.h"
#include "shell/runtime.h"
#include "support/files.h"
#include "support/process.h"
#include "updates/updates.h"

using namespace halyx_desktop;
using namespace std::chrono_literals;
using shell::WakeSignal;

// The first registration of a type wins: a second manage returns false and the stored value stays
// 1. A type never registered looks up as nullptr.
TEST(StateRegistry, RegistersOncePerTypeAndLooksUpFromAnyThread) {
    shell::StateRegistry registry;
    EXPECT_EQ(registry.state<int>(), nullptr);
    EXPECT_TRUE(registry.manage(std::make_shared<int>(1)));
    EXPECT_FALSE(registry.manage(std::make_shared<int>(2)));
    std::shared_ptr<int> seen;
    std::thread([&] { seen = registry.state<int>(); }).join();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(*seen, 1);
    EXPECT_EQ(registry.state<double>(), nullptr);
}

// Three signals sent while no one waits are stored as one. The first wait returns Signalled at
// once, and the second times out.
TEST(WakeSignal, SeveralSignalsWhileNobodyWaitsCountAsOne) {
    WakeSignal signal;
    signal.notify();
    signal.notify();
    signal.notify();
    std::stop_source stop;
    EXPECT_EQ(signal.wait_for(10ms, stop.get_token()), WakeSignal::Wake::Signalled);
    EXPECT_EQ(signal.wait_for(10ms, stop.get_token()), WakeSignal::Wake::TimedOut);
}

TEST(WakeSignal, NoSignalIsLostAndStopEndsTheWait) {
    WakeSignal signal;
    std::stop_source stop;
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        signal.notify();
    });
    // The waiter is already blocked when the signal comes 20 ms later, so it is woken directly.
    EXPECT_EQ(signal.wait(stop.get_token()), WakeSignal::Wake::Signalled);
    waker.join();

    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    // A stop request ends a wait with Stopped, distinct from a signal or a timeout.
    EXPECT_EQ(signal.wait(stop.get_token()), WakeSignal::Wake::Stopped);
    stopper.join();
    // With stop already requested, sleep_for returns false at once instead of sleeping 10 s.
    EXPECT_FALSE(shell::sleep_for(10s, stop.get_token()));
}

// A signal that finds a thread waiting goes to that thread; only one that
// finds nobody waiting is stored. So a second signal that comes before the
// woken thread has run is held for the next wait, not merged into the first.
TEST(WakeSignal, ASignalThatFindsTheWaiterAlreadyWokenIsHeld) {
    // The race depends on scheduling, so it runs ten times.
    for (int trial = 0; trial < 10; ++trial) {
        WakeSignal signal;
        std::stop_source stop;
        std::atomic<int> woken{0};
        std::promise<pid_t> waiter_id;
        std::thread waiter([&] {
            waiter_id.set_value(gettid());
            if (signal.wait_for(10s, stop.get_token()) == WakeSignal::Wake::Signalled) woken++;
        });
        // The waiter must already be blocked in the wait, so the first signal goes to it and is
        // not stored.
        EXPECT_TRUE(halyx_desktop::testing::wait_blocked(waiter_id.get_future().get())) << "trial " << trial;
        signal.notify();
        signal.notify();
        signal.notify();  // counts with the second as one
        waiter.join();
        EXPECT_EQ(woken.load(), 1) << "trial " << trial;
        // Exactly one signal remains stored from the second and third notifies, so the first take
        // succeeds and the second finds nothing.
        EXPECT_TRUE(signal.try_take()) << "trial " << trial;
        EXPECT_FALSE(signal.try_take()) << "trial " << trial;
    }
}

// Six tasks sleep for an hour each. If they held every thread, the two short jobs would never
// count down and the latch would hang. Shutdown requests stop, which makes each sleep_for return
// false and each task count itself, and the count is read right after.
TEST(Runtime, LongTasksDoNotStarveOthersAndStopOnShutdown) {
    shell::Runtime runtime;
    std::atomic<int> stopped{0};
    for (int i = 0; i < 6; ++i) {
        runtime.spawn([&](std::stop_token stop) {
            while (shell::sleep_for(1h, stop)) {
            }
            stopped++;
        });
    }
    std::latch ran(2);
    runtime.spawn([&](std::stop_token) { ran.count_down(); });
    runtime.spawn_blocking([&] { ran.count_down(); });
    ran.wait();
    runtime.shutdown();
    EXPECT_EQ(stopped.load(), 6);
}

TEST(RuntimeThreads, JoinedThreadGetsItsStackAndName) {
    std::size_t stack = 0;
    char name[16] = {};
    Status st = shell::run_on_joined_thread("halyx-context", 8 * 1024 * 1024, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
    });
    ASSERT_TRUE(st.ok());
    // The stack may be rounded up, so only a lower bound on its size is checked.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_STREQ(name, "halyx-context");
}

// Building the context can throw (memory running out): the thread reports it
// and is joined, so start-up can end with its own report and status.
TEST(RuntimeThreads, AnExceptionOnAJoinedThreadIsReportedAndTheThreadJoined) {
    ::testing::internal::CaptureStderr();
    bool after = false;
    // The exception is caught and reported on the thread, so the returned status is still ok and
    // the line after the throw never runs.
    Status st = shell::run_on_joined_thread("halyx-context", 8 * 1024 * 1024, [&] {
        throw std::bad_alloc();
        after = true;
    });
    // The report format is the thread name plus what(), on one line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "thread 'halyx-context' failed: std::bad_alloc\n");
    EXPECT_TRUE(st.ok());
    EXPECT_FALSE(after);
}

namespace {

// Scans each thread's comm file under /proc/self/task to tell whether a thread of that name still
// exists.
bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return true;
    }
    return false;
}

}  // namespace

// Whatever a task throws (memory running out in a download) ends that task
// with a report on standard error; the application and the pools go on.
TEST(Runtime, AnExceptionEndsItsTaskWithAReportAndNothingElse) {
    ::testing::internal::CaptureStderr();
    {
        shell::Runtime runtime;
        std::latch thrown(2);
        // The reports name the pools 'halyx-worker' and 'halyx-blocking'.
        runtime.spawn([&](std::stop_token) {
            thrown.count_down();
            throw std::bad_alloc();
        });
        runtime.spawn_blocking([&] {
            thrown.count_down();
            throw std::runtime_error("no answer from the main thread");
        });
        thrown.wait();
        // After both throws, each pool still accepts and runs new work.
        std::latch after(2);
        runtime.spawn([&](std::stop_token) { after.count_down(); });
        runtime.spawn_blocking([&] { after.count_down(); });
        after.wait();
        runtime.shutdown();  // joins the threads, so their reports are written
    }
    std::latch started(1);
    // This thread is never joined, so the test must wait for it to disappear before reading the
    // captured output.
    ASSERT_TRUE(shell::spawn_detached_thread("halyx-throws", 0, [&] {
        started.count_down();
        throw 42;
    }));
    started.wait();
    // The thread's exit follows its report, so once the thread is gone its report is in the
    // capture. A thrown int has no message and is reported as "unknown exception".
    EXPECT_TRUE(halyx_desktop::testing::wait_until([] { return !thread_named("halyx-throws"); }, 10s));
    const std::string reports = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reports.find("a task on 'halyx-worker' failed: std::bad_alloc\n"), std::string::npos) << reports;
    EXPECT_NE(reports.find("a task on 'halyx-blocking' failed: no answer from the main thread\n"), std::string::npos)
        << reports;
    EXPECT_NE(reports.find("thread 'halyx-throws' failed: unknown exception\n"), std::string::npos) << reports;
}

// The nestings that take two locks at once, run against each other and
// against the single-lock writers. With the order reversed anywhere this
// deadlocks (and ThreadSanitizer reports the inversion).
TEST(LockOrder, NestedReadersAndSingleLockWritersRunTogether) {
    preferences::Settings settings("/nonexistent/preferences.json", {});
    updates::Updates updates;
    std::atomic<bool> done{false};
    // The allowed nesting order is connection, unread, update_message, ready_update (held only
    // briefly), then update_progress. check_lock is only tried, never waited for, while the others
    // are held.
    auto state_query = [&] {
        while (!done) {
            std::lock_guard c(settings.connection.mutex);
            std::lock_guard u(settings.unread.mutex);
            std::lock_guard m(updates.update_message.mutex);
            { std::lock_guard r(updates.ready_update.mutex); }
            if (updates.check_lock.try_lock()) updates.check_lock.unlock();
            std::lock_guard p(updates.update_progress.mutex);
        }
    };
    // The writer holds one lock at a time, releasing connection before taking unread.
    auto status_writer = [&] {
        for (int i = 0; i < 20000; ++i) {
            {
                std::lock_guard c(settings.connection.mutex);
                settings.connection.value = "Reconnecting";
            }
            std::lock_guard u(settings.unread.mutex);
            settings.unread.value.reset();
        }
    };
    // This holds check_lock and takes each of the other three alone. Because state_query only
    // tries check_lock, no lock cycle can form.
    auto update_check = [&] {
        for (int i = 0; i < 2000; ++i) {
            if (!updates.check_lock.try_lock()) continue;
            { std::lock_guard m(updates.update_message.mutex); }
            { std::lock_guard p(updates.update_progress.mutex); }
            { std::lock_guard r(updates.ready_update.mutex); }
            updates.check_lock.unlock();
        }
    };
    std::thread a(state_query), b(state_query);
    std::thread w(status_writer), c(update_check);
    w.join();
    c.join();
    // The readers loop until both writers are done, so each nesting runs against them throughout.
    done = true;
    a.join();
    b.join();
    // Reaching here means no deadlock occurred in this run.
    SUCCEED();
}
