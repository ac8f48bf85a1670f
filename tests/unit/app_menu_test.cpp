/*
 * Tests the text-size menu and its zoom arithmetic. next_zoom maps a menu id to a new size,
 * on_zoom_menu_event applies that size to the main window, and apply_zoom gives the stored size to
 * the main and introduction windows. With a signed-in account the new size is saved to the
 * preferences file before any window changes; a failed save leaves both the window and the stored
 * value alone and sets a status message. Signed out, each step starts from 1.0 and nothing is
 * saved. build_app_menu registers the notifier before the menu, so a second build in one process
 * stops there.
 */
#include <gtest/gtest.h>

#include "support/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fake_shell/fake_app.h"
#include "desktop/app_menu.h"
#include "preferences/settings.h"

using namespace halyx_desktop;

namespace {

using halyx_desktop::testing::TempDir;

// Creates the store for file with an initial per-account map, sets the signed-in account without
// taking the lock, and hands the store to the fake app so the app functions find it.
std::shared_ptr<preferences::Settings> settings_at(fake::FakeApp& app, const std::filesystem::path& file,
                                                   std::optional<std::string> account = std::nullopt,
                                                   preferences::PreferencesMap map = {}) {
    auto settings = std::make_shared<preferences::Settings>(file, std::move(map));
    settings->accounts.value.account = std::move(account);
    app.manage(settings);
    return settings;
}

// ASSERT_TRUE inside a helper returns only from this helper, not from the calling test.
void add_window(fake::FakeApp& app, const std::string& label) {
    shell::WindowSpec spec;
    spec.label = label;
    ASSERT_TRUE(app.windows_.build(spec));
}

}  // namespace

TEST(Zoom, StepsAreNotRounded) {
    struct Case {
        double from;
        std::string id;
        std::optional<double> to;
    };
    // Steps of 0.1 are added to the exact double, so 1.1 + 0.1 gives 1.2000000000000002. Results
    // are clamped to 0.25 and 5.0, so 4.95 becomes 5.0 and 0.3 becomes 0.25. Ids must match
    // exactly, including case; any other id gives nullopt.
    const Case cases[] = {
        {1.0, "zoom-in", 1.1},
        {1.1, "zoom-in", 1.2000000000000002},
        {1.2000000000000002, "zoom-in", 1.3000000000000003},
        {4.95, "zoom-in", 5.0},
        {5.0, "zoom-in", 5.0},
        {1.0, "zoom-out", 0.9},
        {0.3, "zoom-out", 0.25},  // 0.19999999999999998 is below the floor
        {0.25, "zoom-out", 0.25},
        {3.7, "zoom-reset", 1.0},
        {1.0, "zoom", std::nullopt},
        {1.0, "ZOOM-IN", std::nullopt},
        {1.0, "quit", std::nullopt},
        {1.0, "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(next_zoom(c.from, c.id), c.to) << c.from << " " << c.id;
}

TEST(AppMenu, BuildRegistersTheNotifierThenInstallsTheMenu) {
    fake::FakeApp app;
    ASSERT_TRUE(build_app_menu(app));
    // The build registers the notifier under this application id.
    EXPECT_EQ(app.notifier_.app_id, "app.halyxware.desktop");

    using P = shell::PredefinedItem;
    const auto& menu = app.menu_.menu;
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].title, "Halyx");
    EXPECT_EQ(menu[1].title, "Edit");
    EXPECT_EQ(menu[2].title, "View");
    auto kinds = [](const shell::Submenu& s) {
        std::vector<std::optional<P>> out;
        for (const auto& e : s.entries) out.push_back(e.predefined);
        return out;
    };
    EXPECT_EQ(kinds(menu[0]), (std::vector<std::optional<P>>{P::About, P::Hide, P::Quit}));
    EXPECT_EQ(menu[0].entries[0].text, "About Halyx");
    // Only the About entry has its own text; the Hide entry's text is empty.
    EXPECT_EQ(menu[0].entries[1].text, "");
    EXPECT_EQ(kinds(menu[1]),
              (std::vector<std::optional<P>>{P::Undo, P::Redo, P::Cut, P::Copy, P::Paste, P::SelectAll}));
    std::vector<std::tuple<std::string, std::string, std::string>> view;
    // Every View entry is a custom item whose id is one that next_zoom understands.
    for (const auto& e : menu[2].entries) {
        EXPECT_FALSE(e.predefined);
        view.emplace_back(e.id, e.text, e.accelerator);
    }
    EXPECT_EQ(view, (std::vector<std::tuple<std::string, std::string, std::string>>{
                        {"zoom-in", "Larger text", "CmdOrCtrl+="},
                        {"zoom-out", "Smaller text", "CmdOrCtrl+-"},
                        {"zoom-reset", "Actual size", "CmdOrCtrl+0"}}));

    // The handler it registers is the text-size handler.
    ASSERT_EQ(app.menu_.handlers.size(), 1u);
    add_window(app, "main");
    // The single registered handler, called with zoom-in, takes the main window from its initial
    // 1.0 to 1.1, as on_zoom_menu_event does.
    app.menu_.handlers[0]("zoom-in");
    EXPECT_EQ(app.windows_.windows.at("main").zoom, 1.1);
}

TEST(AppMenu, SecondBuildInOneProcessFailsBeforeTheMenu) {
    fake::FakeApp app;
    ASSERT_TRUE(build_app_menu(app));
    // Clears what the first build installed, so anything a second build installs would show.
    app.menu_.menu.clear();
    app.menu_.handlers.clear();
    Status again = build_app_menu(app);
    ASSERT_FALSE(again);
    // The notifier id can be set only once per process, and the build returns this error before it
    // touches the menu or its handlers.
    EXPECT_EQ(again.error(), "the notifying application is already set");
    EXPECT_TRUE(app.menu_.menu.empty());
    EXPECT_TRUE(app.menu_.handlers.empty());
}

TEST(Zoom, SignedOutEveryStepStartsFromActualSize) {
    TempDir temp;
    const auto& dir = temp.path();
    fake::FakeApp app(dir);
    settings_at(app, dir / "preferences.json");
    add_window(app, "main");
    add_window(app, "onboarding");
    // Signed out, each step is taken from 1.0 rather than from the window's current zoom, so
    // repeated zoom-ins stay at 1.1.
    for (int i = 0; i < 3; ++i) {
        on_zoom_menu_event(app, "zoom-in");
        EXPECT_EQ(app.windows_.windows.at("main").zoom, 1.1);
    }
    on_zoom_menu_event(app, "zoom-out");
    EXPECT_EQ(app.windows_.windows.at("main").zoom, 0.9);
    // Only the main window follows the menu; nothing is written.
    EXPECT_EQ(app.windows_.windows.at("onboarding").zoom, 1.0);
    EXPECT_FALSE(std::filesystem::exists(dir / "preferences.json"));

    app.windows_.calls.clear();
    // An id that is not a zoom command makes no window call at all.
    on_zoom_menu_event(app, "settings");
    EXPECT_TRUE(app.windows_.calls.empty());
}

TEST(Zoom, FailedSaveLeavesTheWindowAndShowsTheStatus) {
    fake::FakeApp app;
    // A directory that does not exist: no save can succeed.
    auto settings = settings_at(app, "/nonexistent/halyx/preferences.json", "acct-1",
                                {{"acct-1", preferences::Preferences{.zoom = 1.5}}});
    add_window(app, "main");
    // The window starts at the stored 1.5, from which a zoom-in would give 1.6.
    ASSERT_TRUE(app.windows_.set_zoom("main", 1.5));
    app.windows_.calls.clear();
    on_zoom_menu_event(app, "zoom-in");
    EXPECT_EQ(app.windows_.windows.at("main").zoom, 1.5);
    // The save runs before the window is touched, so when it fails no window call is made.
    EXPECT_TRUE(app.windows_.calls.empty());
    // connection is read under its own mutex.
    std::lock_guard lock(settings->connection.mutex);
    EXPECT_EQ(settings->connection.value, "Could not save text size");
    // The stored size also stays at 1.5.
    EXPECT_EQ(settings->accounts.value.preferences.at("acct-1").zoom, 1.5);
}

TEST(Zoom, ApplyGivesMainAndIntroductionTheStoredSize) {
    fake::FakeApp app;
    auto settings = settings_at(app, "/nonexistent/preferences.json", "acct-1",
                                {{"acct-1", preferences::Preferences{.zoom = 1.75}}});
    add_window(app, "main");
    add_window(app, "onboarding");
    add_window(app, "settings");
    apply_zoom(app);
    EXPECT_EQ(app.windows_.windows.at("main").zoom, 1.75);
    EXPECT_EQ(app.windows_.windows.at("onboarding").zoom, 1.75);
    // The settings window is not one that apply_zoom sets, so it keeps 1.0.
    EXPECT_EQ(app.windows_.windows.at("settings").zoom, 1.0);

    // Signed out: actual size; without a main window the introduction still gets it.
    {
        std::lock_guard lock(settings->accounts.mutex);
        // Clearing the account under the lock makes the next apply use 1.0.
        settings->accounts.value.account.reset();
    }
    app.windows_.windows.erase("main");
    apply_zoom(app);
    EXPECT_EQ(app.windows_.windows.at("onboarding").zoom, 1.0);
}

TEST(Zoom, SignedInStepsAreStoredUnroundedAndZoomMain) {
    TempDir temp;
    fake::FakeApp app(temp.path());
    const auto file = temp.path() / "preferences.json";
    auto settings = settings_at(app, file, "acct-1", {{"acct-1", preferences::Preferences{}}});
    add_window(app, "main");
    add_window(app, "onboarding");
    auto stored = [&](const std::string& account) {
        std::lock_guard lock(settings->accounts.mutex);
        return settings->accounts.value.preferences.at(account).zoom;
    };
    // Each step builds on the stored size: 1.0, 1.1, 1.2000000000000002, 1.3000000000000003.
    for (int i = 0; i < 3; ++i) on_zoom_menu_event(app, "zoom-in");
    EXPECT_EQ(stored("acct-1"), 1.3000000000000003);
    EXPECT_EQ(app.windows_.windows.at("main").zoom, 1.3000000000000003);
    EXPECT_EQ(app.windows_.windows.at("onboarding").zoom, 1.0);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds every digit, so the saved size is not rounded when it is written.
    EXPECT_NE(text.find("1.3000000000000003"), std::string::npos) << text;

    on_zoom_menu_event(app, "zoom-reset");
    EXPECT_EQ(stored("acct-1"), 1.0);

    // At the ceiling the file is written again with the same value.
    {
        std::lock_guard lock(settings->accounts.mutex);
        settings->accounts.value.preferences["acct-1"].zoom = 5.0;
    }
    std::filesystem::remove(file);
    // With the file removed, a zoom-in at the 5.0 ceiling leaves the value unchanged but still
    // writes the file, so the save runs even when nothing changes.
    on_zoom_menu_event(app, "zoom-in");
    EXPECT_EQ(stored("acct-1"), 5.0);
    EXPECT_TRUE(std::filesystem::exists(file));

    // An account without a record gets the default record with the new size.
    {
        std::lock_guard lock(settings->accounts.mutex);
        settings->accounts.value.account = "acct-2";
    }
    // acct-2 has no record, so the step starts from the default 1.0 and a new default record gets
    // 0.9.
    on_zoom_menu_event(app, "zoom-out");
    preferences::Preferences expected;
    expected.zoom = 0.9;
    // The lock stays held to the end of the test while the new record is compared.
    std::lock_guard lock(settings->accounts.mutex);
    EXPECT_EQ(settings->accounts.value.preferences.at("acct-2"), expected);
}
