#include "preferences/alerts.h"

#include <limits>

#include "desktop/app_menu.h"
#include "desktop/tray.h"
#include "preferences/store.h"

namespace halyx_desktop::preferences {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

bool alerts_suppressed(const Preferences& record, const Clock& clock) {
    // 1. One reading; the offset is the one in effect at that instant.
    const std::int64_t now = clock.now_unix();
    const std::int64_t offset = clock.local_offset_at(now);
    // 2. The mute ends at the second it names.
    if (record.mutedUntil > now) return true;
    // 3.
    if (!record.quietEnabled) return false;
    // 4. Seconds do not count.
    std::int64_t local = (now % kSecondsPerDay + offset % kSecondsPerDay) % kSecondsPerDay;
    if (local < 0) local += kSecondsPerDay;
    const auto minute = static_cast<std::uint32_t>(local / 60);
    // 5, 6. The start minute is inside, the end minute is not.
    if (record.quietStart < record.quietEnd) return record.quietStart <= minute && minute < record.quietEnd;
    return minute >= record.quietStart || minute < record.quietEnd;
}

Status set_mute(shell::App& app, std::uint64_t seconds) {
    // 1.
    auto account = signed_in_account(app);
    if (!account) return fail("Sign in to change notification preferences");
    // 2, 3. Now is read while the save holds the accounts lock.
    const Clock& clock = app.clock();
    Status saved = update_account_preferences(app, *account, [&](Preferences& p) {
        if (seconds == 0) {
            p.mutedUntil = 0;
            return;
        }
        constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
        std::int64_t until = kLatest;
        if (seconds > static_cast<std::uint64_t>(kLatest) ||
            __builtin_add_overflow(clock.now_unix(), static_cast<std::int64_t>(seconds), &until))
            until = kLatest;
        p.mutedUntil = until;
    });
    if (!saved) return saved;
    // 4.
    refresh_tray(app);
    return success();
}

void set_signed_in_account(shell::App& app, const std::optional<std::string>& account) {
    auto settings = app.state<Settings>();
    if (!settings) return;
    // 1, 2.
    {
        std::lock_guard lock(settings->accounts.mutex);
        if (settings->accounts.value.account == account) return;
        settings->accounts.value.account = account;
    }
    // 3. One lock at a time.
    {
        std::lock_guard lock(settings->audience.mutex);
        settings->audience.value.reset();
    }
    {
        std::lock_guard lock(settings->unread.mutex);
        settings->unread.value.reset();
    }
    // 4.
    apply_zoom(app);
    // 5. A failed reload is of no consequence.
    if (app.windows().exists("settings")) (void)app.windows().reload("settings");
    // 6.
    refresh_tray(app);
}

}  // namespace halyx_desktop::preferences
