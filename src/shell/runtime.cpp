/*
 * Runs work off the calling thread in three ways: Runtime's two pools (tasks that get a stop
 * token, and blocking jobs), single pthreads with a chosen stack size, and WakeSignal, a permit
 * that wakes a waiter or waits for the next wait. A ThreadPool grows by one thread whenever a job
 * arrives and no worker is idle, and its workers share one queue under one mutex. Shutdown drops
 * queued jobs, requests stop and joins every thread. Each job and thread body runs inside
 * run_reporting_faults with a label that names it.
 */
#include "shell/runtime.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace halyx_desktop::shell {

void report_fault(std::string_view who, const char* what) {
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(who.size()), who.data(), what);
    std::fflush(stderr);
}

void WakeSignal::notify() {
    {
        std::lock_guard lock(mutex_);
        // A notify goes to a blocked waiter that has none yet (counted in handed_), so a later
        // try_take cannot take it from them. Otherwise it sets the single free permit, and
        // repeated notifies do not add up: with two waiters, three notifies leave handed_ at 2 and
        // permit_ true.
        if (waiting_ > handed_)
            ++handed_;
        else
            permit_ = true;
    }
    cv_.notify_all();
}

bool WakeSignal::try_take() {
    std::lock_guard lock(mutex_);
    // Takes only the free permit, never one handed to a waiter.
    bool had = permit_;
    permit_ = false;
    return had;
}

// A permit handed to the waiters goes first. It is taken even by a wait that
// ends by timeout or stop at the same moment (the wait's predicate holds), so
// it is never dropped.
void WakeSignal::take() {
    if (handed_ > 0)
        --handed_;
    else
        permit_ = false;
}

WakeSignal::Wake WakeSignal::wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Returns false only when stop was requested and no permit is ready.
    const bool signalled = cv_.wait(lock, stop, [this] { return ready(); });
    --waiting_;
    if (!signalled) return Wake::Stopped;
    take();
    return Wake::Signalled;
}

WakeSignal::Wake WakeSignal::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool signalled = cv_.wait_for(lock, stop, timeout, [this] { return ready(); });
    --waiting_;
    if (signalled) {
        take();
        return Wake::Signalled;
    }
    // A timeout that coincides with a stop request reports Stopped.
    return stop.stop_requested() ? Wake::Stopped : Wake::TimedOut;
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so the wait ends only by stop or timeout. True only when the
    // whole duration passed without a stop.
    return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

ThreadPool::ThreadPool(std::string name) : name_(std::move(name)) {}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::submit(std::function<void(std::stop_token)> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // No worker is waiting, so a new thread takes the job; the pool has no upper bound on threads.
    if (idle_ == 0) {
        threads_.emplace_back([this](std::stop_token st) { worker_loop(st); });
        // Thread names are limited to 15 characters plus the terminator.
        pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
    } else {
        cv_.notify_one();
    }
}

void ThreadPool::worker_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            ++idle_;
            cv_.wait(lock, stop, [this] { return !queue_.empty(); });
            --idle_;
            // The wait ended by stop with nothing queued.
            if (queue_.empty()) return;  // stopping
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        // The job runs unlocked so that submits and other workers go on meanwhile.
        lock.unlock();
        run_reporting_faults("a task on '" + name_ + "'", [&] { job(stop); });
        lock.lock();
        if (stop.stop_requested()) return;
    }
}

void ThreadPool::shutdown() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        // Threads are moved out so that they are joined without holding the mutex, which exiting
        // workers need; stopping_ makes later submits drop their jobs.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.request_stop();
    cv_.notify_all();
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

Runtime::Runtime() : tasks_("halyx-worker"), blocking_("halyx-blocking") {}
Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void(std::stop_token)> task) { tasks_.submit(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) {
    blocking_.submit([job = std::move(job)](std::stop_token) { job(); });
}

void Runtime::shutdown() {
    tasks_.shutdown();
    blocking_.shutdown();
}

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_entry(void* arg) {
    // The new thread owns the start record and frees it when the body returns.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    run_reporting_faults("thread '" + start->name + "'", start->body);
    return nullptr;
}

Result<pthread_t> start_thread(const std::string& name, std::size_t stack_bytes,
                               std::function<void()> body, bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_bytes != 0) {
        if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
            pthread_attr_destroy(&attr);
            return fail(std::strerror(rc));
        }
    }
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The name and body go to the new thread on the heap; the record is deleted here only if
    // pthread_create fails.
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t thread{};
    int rc = pthread_create(&thread, &attr, thread_entry, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return fail(std::strerror(rc));
    }
    return thread;
}

}  // namespace

Status spawn_detached_thread(const std::string& name, std::size_t stack_bytes,
                             std::function<void()> body) {
    auto started = start_thread(name, stack_bytes, std::move(body), true);
    if (!started) return fail(started.error());
    return success();
}

Status run_on_joined_thread(const std::string& name, std::size_t stack_bytes,
                            std::function<void()> body) {
    // A fault thrown on the thread is its own report; the caller, which
    // joins it, learns from what the body left undone and reports that.
    auto started = start_thread(name, stack_bytes, std::move(body), false);
    if (!started) return fail("unable to create thread with 8MiB stack: " + started.error());
    if (int rc = pthread_join(*started, nullptr); rc != 0) {
        return fail("failed to join thread: " + std::string(std::strerror(rc)));
    }
    return success();
}

}  // namespace halyx_desktop::shell
