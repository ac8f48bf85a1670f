// One account's desktop preferences.
#pragma once

#include <cstdint>

#include "core/json_record.h"

namespace halyx_desktop::preferences {

// These defaults are what an account without a stored record gets, both in current_preferences and
// as the start of a first update_account_preferences.
struct Preferences {
    double zoom = 1.0;
    // Unix seconds; alerts_suppressed mutes while this is greater than now, so 0 never mutes.
    std::int64_t mutedUntil = 0;
    bool quietEnabled = false;
    // Minutes after local midnight, between 0 and 1439: 1080 is 18:00 and 480 is 08:00. Because
    // the start is after the end, the default quiet window wraps past midnight.
    std::uint32_t quietStart = 1080;
    std::uint32_t quietEnd = 480;
    bool groupUpdates = true;
    bool autoUpdates = true;

    // Compares all seven fields, zoom included as a double.
    friend bool operator==(const Preferences&, const Preferences&) = default;
};

}  // namespace halyx_desktop::preferences

// Every field may be left out, in either form; the writer emits all seven in this order.
template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::preferences::Preferences> {
    using P = halyx_desktop::preferences::Preferences;
    static constexpr std::string_view name = "Preferences";
    static constexpr auto fields = std::tuple{
        field("zoom", &P::zoom, Presence::Defaulted),
        field("mutedUntil", &P::mutedUntil, Presence::Defaulted),
        field("quietEnabled", &P::quietEnabled, Presence::Defaulted),
        field("quietStart", &P::quietStart, Presence::Defaulted),
        field("quietEnd", &P::quietEnd, Presence::Defaulted),
        field("groupUpdates", &P::groupUpdates, Presence::Defaulted),
        field("autoUpdates", &P::autoUpdates, Presence::Defaulted),
    };
};
