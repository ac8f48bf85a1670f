#include "core/clock.h"

#include <ctime>

namespace halyx_desktop {

std::int64_t SystemClock::now_unix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t SystemClock::local_offset_at(std::int64_t unix_seconds) const {
    // localtime_r consults the zone rules for that instant, so a change to or
    // from daylight-saving time is seen at the next call. It never reloads
    // the zone itself, though: tzset reads TZ and /etc/localtime again, so a
    // change of the system's time zone while the program runs counts too.
    tzset();
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const {
    return std::chrono::steady_clock::now();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace halyx_desktop
