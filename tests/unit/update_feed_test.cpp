// Reading the update feed and comparing its version with the running one.
#include <gtest/gtest.h>

#include "updates/feed.h"

using namespace halyx_desktop;
using namespace halyx_desktop::updates;

namespace {

const SemVer kRunning{0, 4, 1, "", ""};

std::string feed(const std::string& version, const std::string& platforms = R"({"linux-x86_64":{"url":"https://halyx.example/pkg","signature":"sig"}})") {
    return R"({"version":")" + version + R"(","notes":"Fixes.","pub_date":"2025-03-01T12:00:00Z","platforms":)" +
           platforms + "}";
}

Result<std::optional<UpdateDescriptor>> read(const std::string& text, const SemVer& running = kRunning) {
    return read_feed(text, running, "linux-x86_64");
}

}  // namespace

TEST(UpdateFeed, ThisMachineHasATarget) {
#if defined(__x86_64__)
    EXPECT_EQ(platform_target(), "linux-x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(platform_target(), "linux-aarch64");
#endif
}

TEST(UpdateFeed, ANewerVersionGivesItsPlatformsPackage) {
    auto found = read(R"({"version":"v0.5.0","platforms":{
        "linux-aarch64":{"url":"https://a/arm","signature":"arm sig"},
        "linux-x86_64":{"url":"https://a/x64","signature":"x64 sig"}},"extra":[1]})");
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "v0.5.0");  // as the feed wrote it
    EXPECT_EQ((*found)->url, "https://a/x64");
    EXPECT_EQ((*found)->signature, "x64 sig");
    auto arm = read_feed(feed("0.5.0", R"({"linux-aarch64":{"url":"https://a/arm","signature":"s"}})"), kRunning,
                         "linux-aarch64");
    ASSERT_TRUE(arm.ok() && arm->has_value());
    EXPECT_EQ((*arm)->url, "https://a/arm");
}

TEST(UpdateFeed, OnlyAHigherPrecedenceIsNewer) {
    // Each version is newer than the one before it (semver.org's own list).
    const char* order[] = {"0.4.1",        "0.4.2",         "0.10.0",           "1.0.0-alpha",
                           "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",            "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        auto lower = SemVer::parse(order[i]);
        auto higher = SemVer::parse(order[i + 1]);
        ASSERT_TRUE(lower.ok() && higher.ok());
        auto up = read(feed(order[i + 1]), *lower);
        ASSERT_TRUE(up.ok()) << up.error();
        EXPECT_TRUE(up->has_value()) << order[i + 1] << " after " << order[i];
        auto down = read(feed(order[i]), *higher);
        ASSERT_TRUE(down.ok()) << down.error();
        EXPECT_FALSE(down->has_value()) << order[i] << " after " << order[i + 1];
    }
    // The same version, or only other build metadata, is not newer.
    for (const char* same : {"0.4.1", "v0.4.1", "0.4.1+build.7"}) {
        auto found = read(feed(same));
        ASSERT_TRUE(found.ok()) << same;
        EXPECT_FALSE(found->has_value()) << same;
    }
}

TEST(UpdateFeed, NoNewerVersionNeedsNoPlatform) {
    auto found = read(feed("0.4.1", "{}"));
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_FALSE(found->has_value());
}

TEST(UpdateFeed, BadFeedsAreRefused) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "<html>Not found</html>"},
        {"empty", ""},
        {"array form", R"(["0.5.0","","",{}])"},
        {"a string", R"("0.5.0")"},
        {"missing version", R"({"platforms":{}})"},
        {"missing platforms", R"({"version":"0.5.0"})"},
        {"version as a number", R"({"version":5,"platforms":{}})"},
        {"not a version", feed("0.5")},
        {"not a version either", feed("latest")},
        {"leading zero", feed("0.05.0")},
        {"repeated key", R"({"version":"0.5.0","version":"0.6.0","platforms":{}})"},
        {"missing platform", feed("0.5.0", R"({"linux-aarch64":{"url":"https://a","signature":"s"}})")},
        {"platform without a signature", feed("0.5.0", R"({"linux-x86_64":{"url":"https://a"}})")},
        {"notes as null", R"({"version":"0.5.0","notes":null,"platforms":{}})"},
        {"trailing text", feed("0.5.0") + "x"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(read(text).ok()) << name;
    // A machine no feed serves finds no package.
    EXPECT_FALSE(read_feed(feed("0.5.0"), kRunning, "").ok());
}
