// The asynchronous runtime: a worker pool for the application's tasks, a
// separate pool for blocking jobs, named threads, and the one-permit wake-up
// signal. Tasks are plain functions that take a stop token; a wait that must
// also end on a stop uses WakeSignal::wait_for or sleep_for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.h"

namespace halyx_desktop::shell {

// A one-permit signal. A signal given while a thread waits is handed to that
// thread; one given while nobody waits (or while every waiter has already been
// handed one) is stored for the next wait, and several stored ones count as
// one. So no signal is lost to a waiter that has been woken but not yet run.
class WakeSignal {
public:
    enum class Wake { Signalled, TimedOut, Stopped };

    void notify();
    // Takes a stored permit without waiting.
    bool try_take();
    // Waits for a permit or a stop request.
    Wake wait(std::stop_token stop);
    // Waits for a permit, the timeout or a stop request, whichever comes first.
    Wake wait_for(std::chrono::milliseconds timeout, std::stop_token stop);

private:
    // Under the lock: whether a waiter may take a permit, and taking it.
    bool ready() const { return handed_ > 0 || permit_; }
    void take();

    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::size_t waiting_ = 0;  // threads in a wait
    std::size_t handed_ = 0;   // permits handed to waiting threads, not yet taken
    bool permit_ = false;      // the stored permit
};

// Writes "<who> failed: <what>" on standard error: the report of a fault
// (an exception) that ended some work of the application.
void report_fault(std::string_view who, const char* what);

// Runs body; an exception that escapes it is reported as a fault of who
// ("thread 'name'", "a task on 'name'") and goes no further, so it ends that
// work and never the application.
template <class Body>
void run_reporting_faults(std::string_view who, Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        report_fault(who, e.what());
    } catch (...) {
        report_fault(who, "unknown exception");
    }
}

// Sleeps for the given time; returns false when the stop came first.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

// A pool whose threads are created on demand and kept while idle, so a task
// that runs for the whole life of the application never starves the others.
// A job that throws ends there: the fault is reported on standard error and
// its thread goes on with the next job.
class ThreadPool {
public:
    explicit ThreadPool(std::string name);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void(std::stop_token)> job);
    // Asks every running job to stop and joins the threads.
    void shutdown();

private:
    void worker_loop(std::stop_token stop);

    std::string name_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<std::function<void(std::stop_token)>> queue_;
    std::vector<std::jthread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    Runtime();
    ~Runtime();

    // An asynchronous task of the application (the background loops, window
    // opening tasks, asynchronous page commands, the click follow-up).
    void spawn(std::function<void(std::stop_token)> task);
    // A job that blocks on something else, such as an answer from the main thread.
    void spawn_blocking(std::function<void()> job);
    void shutdown();

private:
    ThreadPool tasks_;
    ThreadPool blocking_;
};

// Starts a detached thread with a name; the default stack size when
// stack_bytes is 0. A body that throws ends there, reported on standard error.
Status spawn_detached_thread(const std::string& name, std::size_t stack_bytes,
                             std::function<void()> body);

// Runs body on a new named thread with the given stack and joins it. The
// failure texts are the ones start-up reports. A body that throws ends there:
// the thread reports the fault on standard error and is joined as usual.
Status run_on_joined_thread(const std::string& name, std::size_t stack_bytes,
                            std::function<void()> body);

}  // namespace halyx_desktop::shell
