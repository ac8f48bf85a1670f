#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/embedded.h"
#include "core/unread_dot.h"
#include "fake_shell/fake_app.h"
#include "desktop/records.h"
#include "app/setup.h"
#include "desktop/tray.h"
#include "preferences/settings.h"
#include "updates/updates.h"

using namespace halyx_desktop;

namespace {

bool is_dot(const Image& image, std::uint32_t x, std::uint32_t y) {
    const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return p[0] == 0x8b && p[1] == 0xd3 && p[2] == 0xa8 && p[3] == 0xff;
}

// A blank image whose pixels all differ from the dot's colour.
Image blank(std::uint32_t w, std::uint32_t h) {
    return Image{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0x10), w, h};
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> dot_pixels(const Image& image) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x)
            if (is_dot(image, x, y)) out.emplace_back(x, y);
    return out;
}

constexpr std::size_t kTraySizes = 6;

}  // namespace

TEST(UnreadDot, OnTheEmbeddedIconCoversColumnsAndRows340To510) {
    auto decoded = decode_png(embedded_icon_png());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_EQ(decoded->width, 512u);
    const Image original = *decoded;
    Image image = original;
    draw_unread_dot(image);

    struct Case {
        std::uint32_t x, y;
        bool dot;
    };
    // r = 85 around (425, 425): the extremes of the disc are in, one step
    // beyond them is out, and the corners of its bounding box are out.
    const Case cases[] = {
        {425, 425, true}, {340, 425, true},  {510, 425, true},  {425, 340, true},
        {425, 510, true}, {339, 425, false}, {425, 339, false}, {511, 425, false},
        {425, 511, false}, {340, 340, false}, {510, 510, false}, {485, 485, true},
        {486, 486, false},
    };
    for (const auto& c : cases) {
        const std::size_t at = (static_cast<std::size_t>(c.y) * 512 + c.x) * 4;
        if (c.dot) {
            EXPECT_TRUE(is_dot(image, c.x, c.y)) << c.x << "," << c.y;
        } else {
            EXPECT_TRUE(std::equal(&image.rgba[at], &image.rgba[at + 4], &original.rgba[at]))
                << c.x << "," << c.y;
        }
    }
    // The last column and the last row stay exactly as decoded.
    for (std::uint32_t i = 0; i < 512; ++i) {
        const std::size_t col = (static_cast<std::size_t>(i) * 512 + 511) * 4;
        const std::size_t row = (511ull * 512 + i) * 4;
        ASSERT_TRUE(std::equal(&image.rgba[col], &image.rgba[col + 4], &original.rgba[col])) << i;
        ASSERT_TRUE(std::equal(&image.rgba[row], &image.rgba[row + 4], &original.rgba[row])) << i;
    }
}

TEST(UnreadDot, SmallImagesAreClippedAtTheEdges) {
    using Pixels = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        std::uint32_t w, h;
        Pixels expected;
    };
    const Case cases[] = {
        // r = 1 around (3, 3): a plus sign.
        {6, 6, {{3, 2}, {2, 3}, {3, 3}, {4, 3}, {3, 4}}},
        // r = 2 around (8, -2): only the bottom of the disc reaches row 0.
        {12, 2, {{8, 0}}},
        // r = 0 around (-1, -1): entirely outside.
        {1, 1, {}},
        // r = 0 around (0, 10): a single pixel at the left edge.
        {2, 12, {{0, 10}}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        Image image = blank(c.w, c.h);
        draw_unread_dot(image);
        EXPECT_EQ(dot_pixels(image), c.expected) << c.w << "x" << c.h;
    }
}

TEST(UnreadDot, MalformedBufferIsLeftAlone) {
    Image image = blank(12, 12);
    image.rgba.resize(10);
    draw_unread_dot(image);
    EXPECT_EQ(image.rgba, std::vector<std::uint8_t>(10, 0x10));
}

TEST(TrayTexts, StatusCountMuteAndUpdate) {
    struct Case {
        std::string status;
        std::optional<std::uint64_t> unread;
        bool paused;
        bool update;
        TrayTexts expected;
    };
    const Case cases[] = {
        {"Connecting", std::nullopt, false, false,
         {"Desktop settings", "Connecting", "Unread notifications: unavailable", "Halyx · Connecting"}},
        {"Notifications connected", 3, true, false,
         {"Desktop settings", "Notifications connected · Alerts paused", "Unread notifications: 3",
          "Halyx · Notifications connected · Alerts paused"}},
        {"Notifications connected", 0, false, true,
         {"Desktop settings · Update ready", "Notifications connected", "Unread notifications: 0",
          "Halyx · Notifications connected"}},
        {"Connection interrupted — reconnecting", std::nullopt, true, true,
         {"Desktop settings · Update ready", "Connection interrupted — reconnecting · Alerts paused",
          "Unread notifications: unavailable",
          "Halyx · Connection interrupted — reconnecting · Alerts paused"}},
        {"Notifications connected", 18446744073709551615ull, false, false,
         {"Desktop settings", "Notifications connected",
          "Unread notifications: 18446744073709551615", "Halyx · Notifications connected"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray_texts(c.status, c.unread, c.paused, c.update), c.expected) << c.status;
}

// ---- the tray against the in-memory shell ------------------------------------

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("halyx-tray-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        app_ = std::make_unique<fake::FakeApp>(dir_);
        settings_ = std::make_shared<preferences::Settings>(dir_ / "preferences.json",
                                                             preferences::PreferencesMap{});
        app_->manage(settings_);
        app_->manage(std::make_shared<updates::Updates>());
    }
    void TearDown() override {
        app_.reset();
        std::filesystem::remove_all(dir_);
    }

    shell::TrayMenuItem item(const std::string& id) {
        std::lock_guard lock(app_->tray_.mutex);
        auto* i = app_->tray_.item(id);
        return i ? *i : shell::TrayMenuItem{};
    }
    std::string tooltip() {
        std::lock_guard lock(app_->tray_.mutex);
        return app_->tray_.tooltip;
    }
    // How many of the icon's sizes carry the dot at its centre.
    std::size_t dotted_sizes() {
        std::lock_guard lock(app_->tray_.mutex);
        std::size_t dotted = 0;
        for (const auto& image : app_->tray_.images) {
            const std::uint32_t at = image.width - image.width / 6 - 2;
            if (is_dot(image, at, at)) ++dotted;
        }
        return dotted;
    }
    void set_unread(std::optional<std::uint64_t> n) {
        std::lock_guard lock(settings_->unread.mutex);
        settings_->unread.value = n;
    }
    void sign_in(const std::optional<std::string>& account) {
        std::lock_guard lock(settings_->accounts.mutex);
        settings_->accounts.value.account = account;
    }

    std::filesystem::path dir_;
    std::unique_ptr<fake::FakeApp> app_;
    std::shared_ptr<preferences::Settings> settings_;
};

TEST_F(TrayTest, BuildsTheMenuAndIconAsAtStart) {
    app_->launch_agent_.registered = true;
    ASSERT_TRUE(build_tray(*app_).ok());

    auto& tray = app_->tray_;
    std::vector<std::string> ids;
    for (const auto& i : tray.items) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"open", "connection", "unread", "reconnect", "settings",
                                             "mute", "resume", "introduction", "startup", "test",
                                             "quit"}));
    EXPECT_EQ(item("connection").text, "Connecting");
    EXPECT_EQ(item("unread").text, "Unread notifications: unavailable");
    EXPECT_EQ(item("test").text, "Test Windows notification");
    EXPECT_EQ(item("quit").text, "Quit Halyx (stops notifications)");
    for (const char* off : {"connection", "unread", "mute", "resume"}) EXPECT_FALSE(item(off).enabled) << off;
    for (const char* on : {"open", "reconnect", "settings", "introduction", "startup", "test", "quit"})
        EXPECT_TRUE(item(on).enabled) << on;
    for (const auto& i : tray.items) EXPECT_EQ(i.check, i.id == "startup") << i.id;
    EXPECT_TRUE(item("startup").checked);

    ASSERT_TRUE(tray.icon.has_value());
    EXPECT_EQ(tray.icon->id, "halyx");
    EXPECT_EQ(tray.tooltip, "Halyx — Connecting notifications");
    EXPECT_FALSE(tray.icon->menu_on_left_click);
    // The sizes tray hosts draw, none above 64 pixels.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& image : tray.images) sizes.emplace_back(image.width, image.height);
    EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}}));
    EXPECT_EQ(dotted_sizes(), 0u);
    EXPECT_NE(app_->state<StartupItem>(), nullptr);
    EXPECT_NE(app_->state<TrayItems>(), nullptr);
}

TEST_F(TrayTest, LaunchAgentFailureEndsTheBuildBeforeTheMenu) {
    app_->launch_agent_.fail = true;
    Status st = build_tray(*app_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "launch agent unavailable");
    EXPECT_TRUE(app_->tray_.items.empty());
    EXPECT_FALSE(app_->tray_.icon.has_value());
}

TEST_F(TrayTest, SetupEndsWithTheLaunchAgentsFailure) {
    fake::FakeApp fresh(dir_ / "fresh");
    fresh.launch_agent_.fail = true;
    Status st = setup_app(fresh);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "launch agent unavailable");
    EXPECT_EQ(fresh.state<TrayItems>(), nullptr);
    EXPECT_FALSE(fresh.tray_.icon.has_value());
}

TEST_F(TrayTest, StatusCountAndDotFollowTheState) {
    ASSERT_TRUE(build_tray(*app_).ok());

    set_unread(3);
    set_connection_status(*app_, "Notifications connected");
    EXPECT_EQ(item("connection").text, "Notifications connected");
    EXPECT_EQ(item("unread").text, "Unread notifications: 3");
    EXPECT_EQ(tooltip(), "Halyx · Notifications connected");
    EXPECT_EQ(dotted_sizes(), kTraySizes);

    // Setting it again keeps the stored count.
    set_connection_status(*app_, "Notifications connected");
    EXPECT_EQ(item("unread").text, "Unread notifications: 3");

    // Any other status forgets the count, and the dot goes in the same refresh.
    set_connection_status(*app_, "Connection interrupted — reconnecting");
    EXPECT_EQ(item("unread").text, "Unread notifications: unavailable");
    EXPECT_EQ(tooltip(), "Halyx · Connection interrupted — reconnecting");
    EXPECT_EQ(dotted_sizes(), 0u);
    {
        std::lock_guard lock(settings_->unread.mutex);
        EXPECT_FALSE(settings_->unread.value.has_value());
    }

    // A count of 0 shows the line but no dot; each refresh starts from a clean image.
    set_unread(5);
    refresh_tray(*app_);
    EXPECT_EQ(dotted_sizes(), kTraySizes);
    set_unread(0);
    refresh_tray(*app_);
    EXPECT_EQ(item("unread").text, "Unread notifications: 0");
    EXPECT_EQ(dotted_sizes(), 0u);
}

TEST_F(TrayTest, MuteItemsFollowTheSignedInAccountAndUpdateReadyTheSettingsItem) {
    ASSERT_TRUE(build_tray(*app_).ok());
    sign_in("acct-1");
    refresh_tray(*app_);
    EXPECT_TRUE(item("mute").enabled);
    EXPECT_TRUE(item("resume").enabled);
    EXPECT_EQ(item("settings").text, "Desktop settings");

    {
        auto updates = app_->state<updates::Updates>();
        std::lock_guard lock(updates->ready_update.mutex);
        updates->ready_update.value = updates::ReadyUpdate{"0.5.0", "package"};
    }
    sign_in(std::nullopt);
    refresh_tray(*app_);
    EXPECT_FALSE(item("mute").enabled);
    EXPECT_FALSE(item("resume").enabled);
    EXPECT_EQ(item("settings").text, "Desktop settings · Update ready");
}

TEST_F(TrayTest, StatusWithoutSettingsDoesNothing) {
    fake::FakeApp bare(dir_);
    set_connection_status(bare, "Notifications connected");
    refresh_tray(bare);
    EXPECT_TRUE(bare.tray_.items.empty());
}

TEST_F(TrayTest, MenuHandlerEffects) {
    ASSERT_TRUE(build_tray(*app_).ok());
    app_->windows_.windows["main"].visible = false;

    // Several quick reconnects leave one permit.
    on_tray_menu_event(*app_, "reconnect");
    on_tray_menu_event(*app_, "reconnect");
    EXPECT_TRUE(settings_->reconnect_signal.try_take());
    EXPECT_FALSE(settings_->reconnect_signal.try_take());

    // Display-only items and unknown ids change nothing.
    for (const char* id : {"connection", "unread", "no-such-item", ""}) on_tray_menu_event(*app_, id);
    EXPECT_EQ(item("connection").text, "Connecting");
    EXPECT_FALSE(app_->exit_status.has_value());
    EXPECT_FALSE(app_->windows_.windows["main"].visible);

    on_tray_menu_event(*app_, "open");
    EXPECT_TRUE(app_->windows_.windows["main"].visible);
    EXPECT_TRUE(app_->windows_.windows["main"].focused);

    on_tray_menu_event(*app_, "quit");
    EXPECT_EQ(app_->exit_status, 0);
}

TEST_F(TrayTest, MenuHandlerFailureTexts) {
    ASSERT_TRUE(build_tray(*app_).ok());

    // Signed out, mute and resume show set_mute's own text.
    for (const char* id : {"mute", "resume"}) {
        set_connection_status(*app_, "Connecting");
        on_tray_menu_event(*app_, id);
        EXPECT_EQ(item("connection").text, "Sign in to change notification preferences") << id;
        EXPECT_EQ(tooltip(), "Halyx · Sign in to change notification preferences") << id;
    }

    // The launch agent refuses: the check goes back to its state before the click.
    app_->launch_agent_.fail = true;
    ASSERT_TRUE(app_->tray_.set_item_checked("startup", true).ok());  // the shell's toggle
    on_tray_menu_event(*app_, "startup");
    EXPECT_FALSE(item("startup").checked);
    EXPECT_EQ(item("connection").text, "Could not change startup setting");
    EXPECT_EQ(tooltip(), "Halyx · Could not change startup setting");
}

TEST_F(TrayTest, TestNotificationStartsOrReportsItsOwnText) {
    ASSERT_TRUE(build_tray(*app_).ok());
    app_->start_main_thread();
    on_tray_menu_event(*app_, "test");
    // The notification thread either starts and posts the test alert, or the
    // status line shows the menu's own text instead of the thread's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::string status = item("connection").text;
        if (status != "Connecting") {
            EXPECT_EQ(status, "Could not display a desktop notification");
            break;
        }
        {
            std::lock_guard lock(app_->notifier_.mutex);
            if (!app_->notifier_.posted.empty()) {
                EXPECT_EQ(app_->notifier_.posted[0].title, "Halyx notifications are ready");
                EXPECT_EQ(app_->notifier_.posted[0].body,
                          "Halyx can show desktop alerts while its window is closed.");
                break;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither a notification nor a status";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(TrayTest, OnlyAReleasedLeftClickBringsTheAppForward) {
    ASSERT_TRUE(build_tray(*app_).ok());
    using E = shell::TrayIconEvent;
    const E ignored[] = {
        {E::Kind::Click, E::Button::Left, E::State::Down},  {E::Kind::Click, E::Button::Right, E::State::Up},
        {E::Kind::Click, E::Button::Middle, E::State::Up},  {E::Kind::DoubleClick, E::Button::Left, E::State::Up},
        {E::Kind::Enter, E::Button::Left, E::State::Up},    {E::Kind::Move, E::Button::Left, E::State::Up},
        {E::Kind::Leave, E::Button::Left, E::State::Up},
    };
    app_->windows_.windows["main"].visible = false;
    for (const auto& e : ignored) on_tray_icon_event(*app_, e);
    EXPECT_FALSE(app_->windows_.windows["main"].visible);

    // The handler the icon was built with is the one that reacts.
    app_->tray_.icon->on_icon_event({E::Kind::Click, E::Button::Left, E::State::Up});
    EXPECT_TRUE(app_->windows_.windows["main"].visible);
    EXPECT_TRUE(app_->windows_.windows["main"].focused);
}

TEST_F(TrayTest, RefreshLoopEndsOnStop) {
    std::stop_source stop;
    std::jthread loop([&] { refresh_loop(*app_, stop.get_token()); });
    const auto start = std::chrono::steady_clock::now();
    stop.request_stop();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
