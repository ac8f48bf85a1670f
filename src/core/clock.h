// The wall clock and the monotonic clock come in through this one seam, so
// tests can pin them.
#pragma once

#include <chrono>
#include <cstdint>

namespace halyx_desktop {

class Clock {
public:
    virtual ~Clock() = default;
    // Whole seconds since the Unix epoch; the fraction is dropped.
    virtual std::int64_t now_unix() const = 0;
    // The local time zone's offset from UTC, in seconds, in effect at the given instant.
    virtual std::int64_t local_offset_at(std::int64_t unix_seconds) const = 0;
    // A clock that stands still while the computer sleeps.
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t now_unix() const override;
    std::int64_t local_offset_at(std::int64_t unix_seconds) const override;
    std::chrono::steady_clock::time_point monotonic_now() const override;
};

const Clock& system_clock();

}  // namespace halyx_desktop
