// What one batch shows on the desktop, and the delivered history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "core/url.h"
#include "delivery/grouping.h"
#include "shell/shell.h"
#include "service/records.h"

namespace halyx_desktop::delivery {

// Delivery key ("audience:id") to the second it was recorded.
struct Delivered {
    std::map<std::string, std::uint64_t> ids;

    friend bool operator==(const Delivered&, const Delivered&) = default;
};

// Where a group whose members' links differ leads.
inline constexpr std::string_view kNotificationsPage = "/portal/notifications";
// Entries this old or older are dropped: 48 hours.
inline constexpr std::uint64_t kHistoryAgeLimit = 172'800;

// Reads "delivered.json"; a missing file is an empty history.
Result<Delivered> load_delivered(const std::filesystem::path& file);
// Writes the whole history through "delivered.tmp" and a rename, so a failed
// save leaves the previous file whole.
Status save_delivered(const Delivered& history, const std::filesystem::path& file);

// The link a group's click leads to before it is checked: the members'
// common link, the notifications page when they differ, none when no member
// has one.
std::optional<std::string> candidate_link(const Group& group);

// The candidate joined onto the stream endpoint, or none when it is unsafe
// to open: not a plain path, another origin, or a path into the service's API.
std::optional<url::Url> checked_link(const std::string& candidate, const url::Url& stream_endpoint);

struct NotificationText {
    std::string title;
    std::string body;
};
NotificationText group_text(const Group& group);

// Records every member of the group at the time given, dropping entries of
// 48 hours or older first.
void record_group(Delivered& history, const std::string& audience, const Group& group,
                  std::int64_t now_unix);

// Shows the batch's new notifications and records them; a failure text ends
// the attempt. A stop request abandons it at the cookie read before a group,
// so a group is either wholly handled (shown, recorded, saved) or not at all.
Status deliver_batch(shell::App& app, const service::Batch& batch, const std::string& cookie_header,
                     const url::Url& stream_endpoint, Delivered& history,
                     const std::filesystem::path& delivered_file, std::stop_token stop = {});

}  // namespace halyx_desktop::delivery

template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::delivery::Delivered> {
    static constexpr std::string_view name = "Delivered";
    static constexpr auto fields = std::tuple{field("ids", &delivery::Delivered::ids)};
};
