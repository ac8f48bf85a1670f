/*
 * Decides from the update feed's JSON text whether a newer version is offered for a platform
 * target. The offered version is first compared with the running one, and only a newer one is
 * looked up in the platforms map, which platform_target keys by the build's processor.
 */
#include "updates/feed.h"

namespace halyx_desktop::updates {

namespace {

bool starts_object(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{';
}

}  // namespace

std::string_view platform_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "";
#endif
}

Result<std::optional<UpdateDescriptor>> read_feed(std::string_view text, const SemVer& running,
                                                  std::string_view target) {
    // The record reader also takes the array form; the feed is an object.
    if (!starts_object(text)) return fail("the update feed is not a JSON object");
    auto feed = json_record::read<Feed>(text);
    if (!feed) return fail(feed.error());
    auto offered = SemVer::parse(skip_leading_v(feed->version));
    if (!offered) return fail(offered.error());
    // A version that is equal or lower, e.g. a feed at 0.5.0 while 0.5.0 runs, gives an empty
    // optional rather than a failure.
    if (compare_precedence(*offered, running) <= 0) return std::optional<UpdateDescriptor>{};
    auto platform = feed->platforms.find(std::string(target));
    // An empty target never finds a package, and the message then names this machine instead of a
    // blank key.
    if (target.empty() || platform == feed->platforms.end())
        return fail("the update feed has no package for " + std::string(target.empty() ? "this machine" : target));
    return std::optional<UpdateDescriptor>(
        UpdateDescriptor{feed->version, platform->second.url, platform->second.signature});
}

}  // namespace halyx_desktop::updates
