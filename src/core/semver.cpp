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

// Precedence of two pre-release texts, both not empty (semver.org, item 11).
int compare_pre_release(std::string_view a, std::string_view b) {
    for (;;) {
        const auto a_dot = a.find('.');
        const auto b_dot = b.find('.');
        const auto x = a.substr(0, a_dot);
        const auto y = b.substr(0, b_dot);
        const bool x_number = is_digits(x);
        const bool y_number = is_digits(y);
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

std::string_view skip_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
    const auto three_way = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (a.major != b.major) return three_way(a.major, b.major);
    if (a.minor != b.minor) return three_way(a.minor, b.minor);
    if (a.patch != b.patch) return three_way(a.patch, b.patch);
    // A pre-release comes before the release itself.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    return compare_pre_release(a.pre, b.pre);
}

}  // namespace halyx_desktop
