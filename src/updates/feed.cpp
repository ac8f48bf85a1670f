#include "updates/feed.h"

namespace halyx_desktop::updates {

namespace {

std::string_view skip_leading_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Precedence of two pre-release texts, both not empty (semver.org, item 11).
int compare_pre_release(std::string_view a, std::string_view b) {
    for (;;) {
        const auto a_dot = a.find('.');
        const auto b_dot = b.find('.');
        const auto x = a.substr(0, a_dot);
        const auto y = b.substr(0, b_dot);
        const bool x_number = all_digits(x);
        const bool y_number = all_digits(y);
        int order = 0;
        if (x_number && y_number) {
            // No leading zeros, so the longer number is the larger.
            order = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
        } else if (x_number != y_number) {
            order = x_number ? -1 : 1;
        } else {
            order = x.compare(y);
        }
        if (order != 0) return order < 0 ? -1 : 1;
        if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
            if (a_dot == b_dot) return 0;
            return a_dot == std::string_view::npos ? -1 : 1;
        }
        a.remove_prefix(a_dot + 1);
        b.remove_prefix(b_dot + 1);
    }
}

// Build metadata does not count.
bool newer_than(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major > b.major;
    if (a.minor != b.minor) return a.minor > b.minor;
    if (a.patch != b.patch) return a.patch > b.patch;
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() && !b.pre.empty();
    return compare_pre_release(a.pre, b.pre) > 0;
}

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
    if (!newer_than(*offered, running)) return std::optional<UpdateDescriptor>{};
    auto platform = feed->platforms.find(std::string(target));
    if (target.empty() || platform == feed->platforms.end())
        return fail("the update feed has no package for " + std::string(target.empty() ? "this machine" : target));
    return std::optional<UpdateDescriptor>(
        UpdateDescriptor{feed->version, platform->second.url, platform->second.signature});
}

}  // namespace halyx_desktop::updates
