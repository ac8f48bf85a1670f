/*
 * Turns the default GLib main context until a condition holds or a time limit passes.
 */
#include "pump.h"

#include <glib.h>

#include <thread>

namespace halyx_desktop::testing {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block; when nothing was dispatched, a 2 ms sleep keeps the wait
        // from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    pump_until([] { return false; }, duration);
}

}  // namespace halyx_desktop::testing
