/*
 * Tests apply_start_at_sign_in against the app's launch agent and a marker file in a per-test
 * temporary directory that also holds the preferences file. The registration is changed first, and
 * only then is the marker "autostart-configured" written. The marker always holds the single byte
 * "1", whichever choice was applied. A launch-agent failure stops before the marker is written. A
 * marker failure keeps the registration, and a later apply writes the marker.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_shell/fake_app.h"
#include "desktop/autostart.h"
#include "preferences/settings.h"

using namespace halyx_desktop;

namespace {

struct StartAtSignIn : ::testing::Test {
    std::filesystem::path dir;
    fake::FakeApp app;

    void SetUp() override {
        char tmpl[] = "/tmp/halyx-startup-XXXXXX";
        // mkdtemp replaces the six X's in place and returns the new directory, which TearDown
        // removes with everything in it.
        dir = ::mkdtemp(tmpl);
        app.manage(std::make_shared<preferences::Settings>(dir / "preferences.json",
                                                           preferences::PreferencesMap{}));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path marker() const { return dir / "autostart-configured"; }
    std::optional<std::string> marker_text() const {
        std::ifstream in(marker(), std::ios::binary);
        // A missing or unopenable marker reads as nullopt, so a comparison with "1" fails rather
        // than matching an empty string.
        if (!in) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

}  // namespace

TEST_F(StartAtSignIn, EitherChoiceRegistersAsAskedAndWritesTheMarker) {
    auto on = apply_start_at_sign_in(app, true);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    EXPECT_TRUE(app.launch_agent_.registered);
    EXPECT_EQ(marker_text(), "1");

    // The marker is removed before each apply so that each "1" shown was written by that apply and
    // not left over.
    std::filesystem::remove(marker());
    auto off = apply_start_at_sign_in(app, false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
    EXPECT_FALSE(app.launch_agent_.registered);
    EXPECT_EQ(marker_text(), "1");

    // Removing what is not registered succeeds too.
    std::filesystem::remove(marker());
    ASSERT_TRUE(apply_start_at_sign_in(app, false));
    EXPECT_EQ(marker_text(), "1");
}

TEST_F(StartAtSignIn, FacilityFailureWritesNoMarker) {
    app.launch_agent_.fail = true;
    auto result = apply_start_at_sign_in(app, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not change the startup setting");
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(StartAtSignIn, MarkerFailureKeepsTheRegistrationAndALaterApplyWritesIt) {
    // A directory standing at the marker path makes the marker write fail while the registration
    // itself still succeeds.
    std::filesystem::create_directory(marker());  // not writable as a file
    auto result = apply_start_at_sign_in(app, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not save startup preference");
    EXPECT_TRUE(app.launch_agent_.registered);

    std::filesystem::remove(marker());
    ASSERT_TRUE(apply_start_at_sign_in(app, true));
    EXPECT_EQ(marker_text(), "1");
}

TEST_F(StartAtSignIn, MarkerIsOneByteAndReplacesWhatWasThere) {
    // The longer old contents show that the marker is replaced whole, not overwritten in place
    // over its first byte.
    std::ofstream(marker()) << "something longer\n";
    ASSERT_TRUE(write_autostart_marker(marker()));
    EXPECT_EQ(marker_text(), "1");
    // The parent directory does not exist and is not created, so the write reports failure.
    EXPECT_FALSE(write_autostart_marker(dir / "missing" / "autostart-configured"));
}
