// Semantic versions (semver.org 2.0.0): major.minor.patch, an optional
// pre-release after "-" and optional build metadata after "+".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halyx_desktop {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release, without the "-"
    std::string build;  // build metadata, without the "+"

    static Result<SemVer> parse(std::string_view text);
    std::string to_string() const;

    // Equal in every part, build metadata included.
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// The text after any leading "v" characters ("v1.2.3" gives "1.2.3").
std::string_view skip_leading_v(std::string_view text);

// Precedence (semver.org, item 11): negative when a comes before b, 0 when
// neither does, positive after. Build metadata does not count.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace halyx_desktop
