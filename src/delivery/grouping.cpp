/*
 * Decides which notifications of a batch are new and packs them into groups, each shown as one
 * native notification. new_notifications filters by delivery_key against the recorded history.
 * group_notifications then takes that list by value and moves its members into groups.
 */
#include "delivery/grouping.h"

namespace halyx_desktop::delivery {

std::string delivery_key(const std::string& audience, const service::Notification& notification) {
    return audience + ":" + notification.id;
}

std::vector<service::Notification> new_notifications(
    const service::Batch& batch, const std::map<std::string, std::uint64_t>& history) {
    std::vector<service::Notification> fresh;
    for (const auto& n : batch.notifications)
        if (!history.contains(delivery_key(batch.audience, n))) fresh.push_back(n);
    return fresh;
}

std::vector<Group> group_notifications(std::vector<service::Notification> fresh, bool group_updates) {
    std::vector<Group> groups;
    if (!group_updates) {
        for (auto& n : fresh) groups.push_back(Group{std::move(n)});
        return groups;
    }
    for (auto& n : fresh) {
        // A notification is compared only with each group's first member, so a group's link is its
        // first member's link. A notification without a link neither joins nor is joined.
        Group* joined = nullptr;
        if (n.href) {
            for (auto& g : groups) {
                if (g.front().href && *g.front().href == *n.href) {
                    joined = &g;
                    break;
                }
            }
        }
        if (joined)
            joined->push_back(std::move(n));
        else
            groups.push_back(Group{std::move(n)});
    }
    // Five distinct links give five groups, which reaches the threshold of 4. Their members are
    // then concatenated group by group into one group.
    if (groups.size() >= kGroupMergeThreshold) {
        Group all;
        for (auto& g : groups)
            for (auto& n : g) all.push_back(std::move(n));
        groups.assign(1, std::move(all));
    }
    return groups;
}

}  // namespace halyx_desktop::delivery
