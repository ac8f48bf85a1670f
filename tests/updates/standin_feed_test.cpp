// The stand-in service's own update feed: until a test publishes one, the
// program's compiled update check finds itself up to date there.
#include <gtest/gtest.h>

#include "desktop/tray.h"
#include "fake_shell/fake_app.h"
#include "preferences/settings.h"
#include "standin/certificates.h"
#include "standin/standin.h"
#include "support/files.h"
#include "support/update_state.h"
#include "updates/updates.h"

using namespace halyx_desktop;
using halyx_desktop::testing::TempDir;

TEST(StandInFeed, TheProgramIsUpToDateUntilAFeedIsPublished) {
    TempDir certs;
    halyx_standin::StandIn service;
    ASSERT_EQ(service.start(certs.path()), "");
    fake::FakeApp app;
    auto updates = std::make_shared<updates::Updates>();
    app.manage(std::make_shared<preferences::Settings>(certs / "preferences.json", preferences::PreferencesMap{}));
    app.manage(updates);
    app.start_main_thread();
    ASSERT_TRUE(create_tray(app, false).ok());

    // The program's own version, key and platform; only the address and the
    // trust are the stand-in's.
    auto source = updates::compiled_update_source(app);
    source.feed_url = service.origin() + "desktop/updates/latest.json";
    source.extra_pem = halyx_standin::read_text(service.trust_file());
    EXPECT_TRUE(updates::check_for_update(app, source).ok());
    EXPECT_EQ(halyx_desktop::testing::update_message(*updates), "Halyx is up to date");

    // A published feed takes its place.
    service.publish_update(R"({"version":"99.0.0","platforms":{}})", {});
    EXPECT_FALSE(updates::check_for_update(app, source).ok());
    EXPECT_EQ(halyx_desktop::testing::update_message(*updates), "Could not check for updates. Try again later.");
    EXPECT_EQ(service.feed_requests(), 2);
    app.stop_main_thread();
}
