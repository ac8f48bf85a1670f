// Turning the GTK loop from inside a desktop test.
#pragma once

#include <chrono>
#include <functional>

namespace halyx_desktop::testing {

// Runs the default main context (the calling thread is the application's
// main thread) until the condition holds or the time is up.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

void pump_for(std::chrono::milliseconds duration);

}  // namespace halyx_desktop::testing
