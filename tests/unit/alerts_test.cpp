/*
 * Checks when alerts are suppressed. Quiet hours are compared in whole local minutes of the day,
 * using the clock's offset for the current instant, and a mute holds while the current second is
 * before mutedUntil. The fixture tests go through the app functions: set_mute needs a signed-in
 * account and writes the per-account record to preferences.json before it changes the copy in
 * memory. A change of signed-in account clears the batch state and reloads the settings window.
 * The last test drives the real system clock through the TZ variable.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_shell/fake_app.h"
#include "preferences/alerts.h"
#include "preferences/store.h"
#include "support/files.h"

using namespace halyx_desktop;
using namespace halyx_desktop::preferences;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A UTC midnight: 2023-11-14 00:00:00.
constexpr std::int64_t kMidnight = 1'699'920'000;

// Seconds since the epoch for a wall time on the kMidnight day; for example, at(6, 30) is
// kMidnight + 23400.
std::int64_t at(int h, int m, int s = 0) { return kMidnight + h * 3600 + m * 60 + s; }

// Preferences with quiet hours turned on from minute start to minute end of the local day, with
// every other field at its default; 1080 and 480 are 18:00 and 08:00.
Preferences quiet(std::uint32_t start, std::uint32_t end) {
    Preferences p;
    p.quietEnabled = true;
    p.quietStart = start;
    p.quietEnd = end;
    return p;
}

// A zone that moves from UTC+1 to UTC+2 at a given instant.
class SwitchingClock final : public Clock {
public:
    std::int64_t now = 0;
    std::int64_t switch_at = 0;
    // Every instant passed to local_offset_at, in call order; it is mutable because the override
    // is const.
    mutable std::vector<std::int64_t> asked;
    std::int64_t now_unix() const override { return now; }
    std::int64_t local_offset_at(std::int64_t t) const override {
        asked.push_back(t);
        // Instants at or after switch_at are UTC+2 and earlier ones are UTC+1.
        return t >= switch_at ? 7200 : 3600;
    }
    std::chrono::steady_clock::time_point monotonic_now() const override { return {}; }
};

}  // namespace

TEST(QuietHours, Table) {
    struct Case {
        std::uint32_t start, end;
        std::int64_t now;
        std::int64_t offset;
        bool want;
    };
    // When start > end the window wraps midnight, so a minute is quiet if it is >= start or < end;
    // otherwise it is quiet if start <= minute < end. In both cases the end minute itself is not
    // quiet.
    const Case cases[] = {
        // Wrapping midnight (the defaults).
        {1080, 480, at(17, 59), 0, false},
        {1080, 480, at(18, 0), 0, true},
        {1080, 480, at(23, 59), 0, true},
        {1080, 480, at(0, 0), 0, true},
        {1080, 480, at(7, 59), 0, true},
        {1080, 480, at(8, 0), 0, false},
        // Not wrapping.
        {480, 1080, at(7, 59), 0, false},
        {480, 1080, at(8, 0), 0, true},
        {480, 1080, at(17, 59), 0, true},
        {480, 1080, at(18, 0), 0, false},
        // Seconds do not count: 07:59:59 is minute 479.
        {480, 1080, at(7, 59, 59), 0, false},
        {1080, 480, at(7, 59, 59), 0, true},
        // The local offset moves the minute: 06:30 UTC is 08:30 at UTC+2 and 23:30 at UTC-7.
        {480, 1080, at(6, 30), 7200, true},
        {480, 1080, at(6, 30), -7 * 3600, false},
        {1080, 480, at(6, 30), -7 * 3600, true},
        // Before the epoch and across a day boundary by the offset.
        {1080, 480, -60, 0, true},
        {0, 1, at(23, 30), 1800, true},
        {1439, 0, at(23, 59), 0, true},
        {1439, 0, at(0, 0), 0, false},
    };
    // Each case gets a fresh clock. The -60 case is 23:59 of the day before the epoch, minute
    // 1439, so the day remainder must be floored. {0, 1, at(23, 30), 1800} lands on 00:00 of the
    // next local day, minute 0.
    for (const auto& c : cases) {
        fake::FakeClock clock;
        clock.now = c.now;
        clock.offset = c.offset;
        EXPECT_EQ(alerts_suppressed(quiet(c.start, c.end), clock), c.want)
            << c.start << "-" << c.end << " at " << c.now << " offset " << c.offset;
    }
}

TEST(QuietHours, OffIsNeverQuietAndTheOffsetIsTakenAtTheInstant) {
    fake::FakeClock clock;
    clock.now = at(20, 0);
    Preferences off = quiet(1080, 480);
    off.quietEnabled = false;
    EXPECT_FALSE(alerts_suppressed(off, clock));

    // The zone moves from UTC+1 to UTC+2 at 06:00 UTC; each call uses the offset of its own instant.
    SwitchingClock zone;
    zone.switch_at = at(6, 0);
    zone.now = at(6, 30);  // 08:30 local at UTC+2; would be 07:30 at UTC+1
    EXPECT_TRUE(alerts_suppressed(quiet(480, 1080), zone));
    // Exactly one offset lookup, made for the instant being judged.
    EXPECT_EQ(zone.asked, (std::vector<std::int64_t>{at(6, 30)}));
    zone.now = at(5, 59);  // 06:59 local at UTC+1; would be 07:59 at UTC+2
    // UTC+1 gives minute 419, just before the 07:00 start of quiet(420, 1080); the UTC+2 offset
    // would have given minute 479 and a wrong true.
    EXPECT_FALSE(alerts_suppressed(quiet(420, 1080), zone));
}

TEST(Mute, EndsAtTheSecondItNames) {
    fake::FakeClock clock;
    clock.now = at(12, 0);
    Preferences p;
    // A mutedUntil equal to now is already over, because the mute holds only while now <
    // mutedUntil.
    p.mutedUntil = clock.now;
    EXPECT_FALSE(alerts_suppressed(p, clock));
    p.mutedUntil = clock.now + 1;
    EXPECT_TRUE(alerts_suppressed(p, clock));
    // Quiet hours off or outside them: the mute alone suppresses.
    p.quietEnabled = true;
    p.quietStart = 0;
    p.quietEnd = 60;
    // 12:00 is minute 720, outside the 00:00–01:00 window, so the mute alone is doing the
    // suppressing.
    EXPECT_TRUE(alerts_suppressed(p, clock));
    p.mutedUntil = 0;
    // Zero means no mute.
    EXPECT_FALSE(alerts_suppressed(p, clock));
}

class MuteAndAccount : public ::testing::Test {
protected:
    // Each test gets an empty settings store backed by a not yet existing file in a fresh
    // temporary directory, and a clock at 12:00.
    void SetUp() override {
        settings = std::make_shared<Settings>(dir / "preferences.json", PreferencesMap{});
        app.manage(settings);
        app.clock_.now = at(12, 0);
    }
    TempDir dir;
    fake::FakeApp app;
    std::shared_ptr<Settings> settings;
};

TEST_F(MuteAndAccount, MuteNeedsAnAccount) {
    Status st = set_mute(app, 3600);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Sign in to change notification preferences");
    // The refusal comes before any write, so no file is created.
    EXPECT_FALSE(fs::exists(dir / "preferences.json"));
}

TEST_F(MuteAndAccount, MuteForAnHourThenResume) {
    set_signed_in_account(app, std::string("u1"));
    ASSERT_TRUE(set_mute(app, 3600));
    // now plus the 3600 seconds asked for.
    EXPECT_EQ(current_preferences(app).mutedUntil, at(13, 0));
    EXPECT_TRUE(alerts_suppressed(current_preferences(app), app.clock()));
    // The saved record, keyed by the account id, holds the defaults of a new Preferences next to
    // the new mute.
    EXPECT_EQ(read_text(dir / "preferences.json"),
              "{\"u1\":{\"zoom\":1.0,\"mutedUntil\":" + std::to_string(at(13, 0)) +
                  ",\"quietEnabled\":false,\"quietStart\":1080,\"quietEnd\":480,\"groupUpdates\":true,"
                  "\"autoUpdates\":true}}");
    // A duration of zero clears the mute back to 0.
    ASSERT_TRUE(set_mute(app, 0));
    EXPECT_EQ(current_preferences(app).mutedUntil, 0);
    EXPECT_FALSE(alerts_suppressed(current_preferences(app), app.clock()));
}

TEST_F(MuteAndAccount, ResumeWithoutAMuteStillSaves) {
    set_signed_in_account(app, std::string("u1"));
    // Even with nothing to clear, a record with all-default fields is created and saved for the
    // account.
    ASSERT_TRUE(set_mute(app, 0));
    auto saved = load_preferences(dir / "preferences.json");
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, (PreferencesMap{{"u1", Preferences{}}}));
}

TEST_F(MuteAndAccount, FailedMuteSaveReportsAndKeepsTheRecord) {
    set_signed_in_account(app, std::string("u1"));
    // A directory in place of the file makes the save fail.
    fs::create_directory(dir / "preferences.json");
    Status st = set_mute(app, 3600);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Could not save desktop preferences");
    // The record in memory keeps mutedUntil at 0, matching the file that could not be written.
    EXPECT_EQ(current_preferences(app).mutedUntil, 0);
}

TEST_F(MuteAndAccount, SignedInAccountChangesResetTheBatchState) {
    shell::WindowSpec spec;
    spec.label = "settings";
    ASSERT_TRUE(app.windows().build(spec));
    auto reloads = [&] { return app.windows_.windows.at("settings").reloads; };
    auto set_batch = [&] {
        settings->audience.value = "team";
        settings->unread.value = 4;
    };

    // Going from no account to u1 clears both batch fields and reloads the settings window once.
    set_batch();
    set_signed_in_account(app, std::string("u1"));
    EXPECT_EQ(signed_in_account(app), "u1");
    EXPECT_EQ(settings->audience.value, std::nullopt);
    EXPECT_EQ(settings->unread.value, std::nullopt);
    EXPECT_EQ(reloads(), 1);

    // The same account again changes nothing.
    set_batch();
    set_signed_in_account(app, std::string("u1"));
    EXPECT_EQ(settings->audience.value, "team");
    EXPECT_EQ(settings->unread.value, 4u);
    EXPECT_EQ(reloads(), 1);

    // Signing out counts as a change too.
    set_signed_in_account(app, std::nullopt);
    EXPECT_EQ(signed_in_account(app), std::nullopt);
    EXPECT_EQ(settings->audience.value, std::nullopt);
    EXPECT_EQ(settings->unread.value, std::nullopt);
    EXPECT_EQ(reloads(), 2);

    // A failed reload is ignored; without a settings window nothing is reloaded.
    app.windows_.fail_ops = {"reload"};
    // The account is still switched although the reload fails.
    set_signed_in_account(app, std::string("u2"));
    EXPECT_EQ(signed_in_account(app), "u2");
    app.windows_.windows.erase("settings");
    app.windows_.calls.clear();
    set_signed_in_account(app, std::nullopt);
    // Once the window is gone, signing out issues no reload call.
    EXPECT_EQ(std::count(app.windows_.calls.begin(), app.windows_.calls.end(), "reload settings"), 0);
}

// The system's time zone can change while the program runs (travel, an
// automatic time zone): the next call sees the new zone.
TEST(SystemClock, LocalOffsetFollowsAChangeOfTheTimeZoneWhileRunning) {
    const char* old = std::getenv("TZ");
    // The old TZ value is kept so it can be restored after the loop; nullopt means TZ was unset.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const Clock& clock = system_clock();
    // POSIX zone texts, so no zone database is needed.
    const std::pair<const char*, std::int64_t> zones[] = {
        {"UTC0", 0},
        {"EAT-3", 3 * 3600},
        {"PST8", -8 * 3600},
        // Summer time in mid-July.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2 * 3600},
    };
    constexpr std::int64_t kJuly = 1'689'422'400;  // 2023-07-15 12:00 UTC
    for (const auto& [zone, offset] : zones) {
        // No tzset call comes between setenv and local_offset_at, so the clock must pick up TZ on
        // each call. POSIX TZ offsets count west as positive, so EAT-3 is UTC+3 and PST8 is UTC-8.
        setenv("TZ", zone, 1);
        EXPECT_EQ(clock.local_offset_at(kJuly), offset) << zone;
    }
    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    // tzset makes the C library reread the restored TZ, so later tests see the original zone.
    tzset();
}
