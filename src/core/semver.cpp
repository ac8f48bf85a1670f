#include "core/semver.h"

#include <charconv>
#include <vector>

namespace halyx_desktop {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

bool parse_number(std::string_view s, std::uint64_t& out) {
    if (!is_digits(s)) return false;
    if (s.size() > 1 && s[0] == '0') return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Dot-separated identifiers; numeric pre-release identifiers carry no leading zero.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    for (auto id : split(s, '.')) {
        if (id.empty()) return false;
        for (char c : id)
            if (!is_ident_char(c)) return false;
        if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    const auto invalid = [&] { return fail("invalid semantic version: " + std::string(text)); };
    SemVer v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!valid_identifiers(v.build, false)) return invalid();
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!valid_identifiers(v.pre, true)) return invalid();
    }
    auto numbers = split(core, '.');
    if (numbers.size() != 3) return invalid();
    if (!parse_number(numbers[0], v.major) || !parse_number(numbers[1], v.minor) ||
        !parse_number(numbers[2], v.patch))
        return invalid();
    return v;
}

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

}  // namespace halyx_desktop
