#include "delivery/delivery.h"

#include <vector>

#include "core/atomic_file.h"
#include "core/json_record.h"
#include "notifications/notification.h"
#include "preferences/alerts.h"
#include "preferences/store.h"
#include "stream/cookies.h"

namespace halyx_desktop::delivery {

namespace {

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}})
        if (s.size() > cut && is_dot(s.substr(0, cut)) && is_dot(s.substr(cut))) return true;
    return false;
}

// A browser also takes "%2e" for a dot when it resolves dot segments, so a
// link such as "/x/%2e%2e/api/" is opened as "/api/". Resolve them the same
// way before the path is judged.
std::string browser_path(const std::string& path) {
    std::vector<std::string_view> out;
    std::string_view rest(path);
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    bool trailing_slash = false;
    for (;;) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!out.empty()) out.pop_back();
            trailing_slash = last;
        } else if (is_dot(segment)) {
            trailing_slash = last;
        } else {
            out.push_back(segment);
            trailing_slash = false;
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string resolved;
    for (auto s : out) {
        resolved += '/';
        resolved += s;
    }
    if (trailing_slash || resolved.empty()) resolved += '/';
    return resolved;
}

// A space, a backslash, or a control character (C0, DEL or C1). The text
// comes from a JSON string, so it is valid UTF-8 and C1 characters are the
// two-byte sequences C2 80 to C2 9F.
bool has_forbidden_character(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F || c == ' ' || c == '\\') return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

Status save_delivered(const Delivered& history, const std::filesystem::path& file) {
    auto text = json_record::write(history);
    if (!text) return fail(text.error());
    // The keys name the user's notifications: for the user alone.
    if (auto saved = atomic_file::atomic_save(file, *text, atomic_file::Access::Private); !saved)
        return fail(saved.error);
    return success();
}

Result<Delivered> load_delivered(const std::filesystem::path& file) {
    auto text = atomic_file::read_whole(file);
    if (!text) return fail(text.error());
    if (!*text) return Delivered{};
    return json_record::read<Delivered>(**text);
}

std::optional<std::string> candidate_link(const Group& group) {
    const auto& first = group.front().href;
    if (!first) {
        for (const auto& n : group)
            if (n.href) return std::string(kNotificationsPage);
        return std::nullopt;
    }
    for (const auto& n : group)
        if (n.href != first) return std::string(kNotificationsPage);
    return *first;
}

std::optional<url::Url> checked_link(const std::string& candidate, const url::Url& stream_endpoint) {
    if (candidate.empty() || candidate.front() != '/') return std::nullopt;
    if (candidate.size() > 1 && candidate[1] == '/') return std::nullopt;
    if (has_forbidden_character(candidate)) return std::nullopt;
    auto joined = url::join(stream_endpoint, candidate);
    if (!joined) return std::nullopt;
    if (!(url::origin_of(*joined) == url::origin_of(stream_endpoint))) return std::nullopt;
    if (browser_path(joined->path).starts_with("/api/")) return std::nullopt;
    return std::move(joined).value();
}

NotificationText group_text(const Group& group) {
    if (group.size() == 1) {
        const auto& n = group.front();
        return {n.title, n.body.value_or("Open Halyx to view this notification.")};
    }
    return {std::to_string(group.size()) + " new Halyx updates",
            "Latest: " + group.back().title + ". Open Halyx to view your updates."};
}

void record_group(Delivered& history, const std::string& audience, const Group& group,
                  std::int64_t now_unix) {
    const std::uint64_t now = now_unix < 0 ? 0 : static_cast<std::uint64_t>(now_unix);
    for (const auto& member : group) {
        std::erase_if(history.ids, [now](const auto& entry) {
            const std::uint64_t age = entry.second > now ? 0 : now - entry.second;
            return age >= kHistoryAgeLimit;
        });
        history.ids[delivery_key(audience, member)] = now;
    }
}

Status deliver_batch(shell::App& app, const service::Batch& batch, const std::string& cookie_header,
                     const url::Url& stream_endpoint, Delivered& history,
                     const std::filesystem::path& delivered_file, std::stop_token stop) {
    // One copy for the whole batch: a change of preferences applies from the next batch.
    const auto prefs = preferences::current_preferences(app);

    auto fresh = new_notifications(batch, history.ids);
    if (fresh.empty()) return success();
    const auto groups = group_notifications(std::move(fresh), prefs.groupUpdates);

    for (const auto& group : groups) {
        // The session may have changed since the batch arrived; nothing of
        // another session's notifications is shown.
        auto cookie = stream::read_session(app, stream_endpoint.text, stop);
        if (!cookie) return fail(cookie.error());
        if (*cookie != cookie_header) return fail("Session changed — reconnecting");

        std::optional<notifications::NotificationTarget> target;
        if (auto candidate = candidate_link(group)) {
            if (auto link = checked_link(*candidate, stream_endpoint))
                target = notifications::NotificationTarget{link->text, batch.audience, cookie_header};
        }

        if (!preferences::alerts_suppressed(prefs, app.clock())) {
            auto text = group_text(group);
            Status shown = notifications::spawn_notification_thread(app, text.title, text.body,
                                                                    std::move(target));
            // Not recorded, so the next attempt offers the group again.
            if (!shown) return shown;
        }

        record_group(history, batch.audience, group, app.clock().now_unix());
        if (Status saved = save_delivered(history, delivered_file); !saved)
            return fail("Cannot save notification delivery history");
    }
    return success();
}

}  // namespace halyx_desktop::delivery
