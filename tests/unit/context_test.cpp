/*
 * Tests the compiled-in application context: SemVer parsing and equality, the exact content
 * security policy string, and the values build_context and build_config produce. These include the
 * single access grant for the two local windows, the updater's settings, the default window icon's
 * size and the package icon paths.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "context/context.h"

using namespace halyx_desktop;

TEST(SemVer, ParsesAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
        SemVer want;
    };
    // Core numbers and numeric prerelease parts may not have leading zeros. An empty prerelease or
    // build after "-" or "+" is refused. A core number may reach 18446744073709551615, the largest
    // 64-bit unsigned value, and one more is refused.
    const Case cases[] = {
        {"0.4.1", true, {0, 4, 1, "", ""}},
        {"1.2.3-beta.1+build.7", true, {1, 2, 3, "beta.1", "build.7"}},
        {"10.20.30-rc-1", true, {10, 20, 30, "rc-1", ""}},
        {"18446744073709551615.0.0", true, {18446744073709551615ull, 0, 0, "", ""}},
        {"1.2", false, {}},
        {"1.2.3.4", false, {}},
        {"01.2.3", false, {}},
        {"1.2.3-01", false, {}},
        {"1.2.3-", false, {}},
        {"1.2.3+", false, {}},
        {"v1.2.3", false, {}},
        {"1.2.x", false, {}},
        {"18446744073709551616.0.0", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto v = SemVer::parse(c.text);
        EXPECT_EQ(v.ok(), c.ok) << c.text;
        // Fields are compared only when the parse was expected to succeed and did.
        if (v && c.ok) {
            EXPECT_EQ(*v, c.want) << c.text;
        }
    }
}

TEST(SemVer, BuildMetadataTakesPartInEquality) {
    // Differing build metadata alone makes two versions unequal, and to_string writes the
    // prerelease and build parts back unchanged.
    EXPECT_FALSE(*SemVer::parse("1.0.0+a") == *SemVer::parse("1.0.0+b"));
    EXPECT_EQ(SemVer::parse("1.0.0-rc.1+a")->to_string(), "1.0.0-rc.1+a");
}

TEST(Context, PolicyHasEightDirectivesInOrder) {
    EXPECT_EQ(context::content_security_policy(),
              "default-src 'self'; script-src 'self'; style-src 'self'; "
              "img-src 'self' halyx-asset: http://halyx-asset.localhost; "
              "connect-src halyx-ipc: http://halyx-ipc.localhost; "
              "object-src 'none'; base-uri 'none'; frame-src 'none'");
}

TEST(Context, CompiledInValues) {
    // Built from an empty argument, the context holds only compiled-in values.
    auto built = context::build_context({});
    ASSERT_TRUE(built.ok()) << built.error();
    const auto& ctx = **built;
    EXPECT_EQ(ctx.config.product_name, "Halyx");
    EXPECT_EQ(ctx.config.identifier, "app.halyxware.desktop");
    EXPECT_EQ(ctx.identity.version, (SemVer{0, 4, 1, "", ""}));
    EXPECT_EQ(ctx.identity.package_name, "halyx-desktop");
    ASSERT_EQ(ctx.config.access_grants.size(), 1u);
    const auto& grant = ctx.config.access_grants[0];
    EXPECT_EQ(grant.identifier, "desktop-local");
    EXPECT_TRUE(grant.local);
    // The grant has no remote origins, so it applies only to local pages.
    EXPECT_FALSE(grant.remote_origins.has_value());
    EXPECT_EQ(grant.windows, (std::vector<std::string>{"onboarding", "settings"}));
    EXPECT_EQ(ctx.updater.public_key.size(), 152u);
    EXPECT_TRUE(ctx.updater.signed_version_required);
    EXPECT_EQ(ctx.default_window_icon.width, 512u);
    EXPECT_EQ(ctx.default_window_icon.height, 512u);
    // Four bytes per pixel: 512 times 512 times 4 is 1048576 bytes.
    EXPECT_EQ(ctx.default_window_icon.rgba.size(), 512u * 512u * 4u);
}

TEST(Context, UpdaterSettingsAndPackageIcons) {
    auto config = context::build_config();
    ASSERT_TRUE(config.ok()) << config.error();
    // The updater's settings hold exactly the key and the signed-version rule.
    ASSERT_EQ(config->facility_settings.size(), 1u);
    // The updater's settings hold exactly these two keys and nothing else.
    EXPECT_EQ(config->facility_settings.at("updater"),
              (nlohmann::json{{"pubkey", context::kUpdaterPublicKey}, {"signedVersionRequired", true}}));
    // Only icons the repository has.
    ASSERT_FALSE(config->package_icons.empty());
    // Each icon path is relative to the source directory and must exist there as a regular file.
    for (const auto& icon : config->package_icons)
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(HALYX_SOURCE_DIR) / icon)) << icon;
}
