// Runs a job on the blocking pool and waits for it, giving up the wait (not
// the job) when the stop token fires.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "shell/shell.h"

namespace halyx_desktop::stream {

template <class T>
struct BlockingOutcome {
    bool stopped = false;       // the caller stopped waiting
    std::optional<T> value;     // none when the job did not finish normally
};

template <class T>
BlockingOutcome<T> run_blocking(shell::App& app, std::function<T()> job, std::stop_token stop) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::optional<T> value;
        bool finished = false;

        void finish(std::optional<T> v) {
            {
                std::lock_guard lock(mutex);
                if (finished) return;
                value = std::move(v);
                finished = true;
            }
            cv.notify_all();
        }
    };
    // Marks the job as ended abnormally when it is dropped without having run.
    struct Guard {
        std::shared_ptr<Slot> slot;
        ~Guard() { slot->finish(std::nullopt); }
    };
    auto slot = std::make_shared<Slot>();
    auto guard = std::make_shared<Guard>();
    guard->slot = slot;
    app.runtime().spawn_blocking([guard, job = std::move(job)] {
        std::optional<T> v;
        try {
            v = job();
        } catch (...) {
        }
        guard->slot->finish(std::move(v));
    });
    guard.reset();

    std::unique_lock lock(slot->mutex);
    if (!slot->cv.wait(lock, stop, [&] { return slot->finished; })) return {true, std::nullopt};
    return {false, std::move(slot->value)};
}

}  // namespace halyx_desktop::stream
