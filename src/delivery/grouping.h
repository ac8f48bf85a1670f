// Which notifications of a batch are new, and how they are grouped into
// native notifications.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/records.h"

namespace halyx_desktop::delivery {

// Four groups or more are too many to show apart; three still are.
inline constexpr std::size_t kGroupMergeThreshold = 4;

// One native notification's members, in batch order; never empty.
using Group = std::vector<service::Notification>;

// The key under which a notification is recorded: audience, ":" and id, as
// received (nothing escaped).
std::string delivery_key(const std::string& audience, const service::Notification& notification);

// The batch's notifications whose key is not in the history, in batch order.
// The history is only read, so an id that occurs twice in the batch is new twice.
std::vector<service::Notification> new_notifications(
    const service::Batch& batch, const std::map<std::string, std::uint64_t>& history);

// Without grouping every notification stands alone. With it, notifications
// join the first group whose first member has the same link; one without a
// link stands alone; and four groups or more become a single group.
std::vector<Group> group_notifications(std::vector<service::Notification> fresh, bool group_updates);

}  // namespace halyx_desktop::delivery
