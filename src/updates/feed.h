// The update feed: one JSON object announcing the newest version (the format
// is described in docs/updates.md).
//
//     {"version": "0.5.0", "notes": "...", "pub_date": "2025-03-01T12:00:00Z",
//      "platforms": {"linux-x86_64": {"url": "https://...", "signature": "untrusted comment: ..."}}}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "core/semver.h"

namespace halyx_desktop::updates {

struct FeedPlatform {
    std::string url;        // the package's download address
    std::string signature;  // the text of the package's Minisign signature file
};

struct Feed {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::map<std::string, FeedPlatform> platforms;
};

// A newer version that the feed offers for this platform.
struct UpdateDescriptor {
    std::string version;  // as the feed wrote it
    std::string url;
    std::string signature;
};

// This build's key in the feed's platforms: "linux-x86_64" or "linux-aarch64";
// empty on other machines, which no feed serves.
std::string_view platform_target();

// Reads the feed. None when its version is not newer than the running one;
// otherwise the platform's entry. A text that is not the feed object, a
// version that is not a semantic version (leading "v"s are skipped) and a
// newer version without the platform fail.
Result<std::optional<UpdateDescriptor>> read_feed(std::string_view text, const SemVer& running,
                                                  std::string_view target);

}  // namespace halyx_desktop::updates

template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::updates::FeedPlatform> {
    using P = halyx_desktop::updates::FeedPlatform;
    static constexpr std::string_view name = "FeedPlatform";
    static constexpr auto fields = std::tuple{field("url", &P::url), field("signature", &P::signature)};
};

template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::updates::Feed> {
    using F = halyx_desktop::updates::Feed;
    static constexpr std::string_view name = "Feed";
    static constexpr auto fields = std::tuple{
        field("version", &F::version), field("notes", &F::notes, Presence::Optional),
        field("pub_date", &F::pub_date, Presence::Optional), field("platforms", &F::platforms)};
};
