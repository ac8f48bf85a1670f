// One account's desktop preferences.
#pragma once

#include <cstdint>

namespace halyx_desktop::preferences {

struct Preferences {
    double zoom = 1.0;
    std::int64_t mutedUntil = 0;
    bool quietEnabled = false;
    std::uint32_t quietStart = 1080;
    std::uint32_t quietEnd = 480;
    bool groupUpdates = true;
    bool autoUpdates = true;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

}  // namespace halyx_desktop::preferences
