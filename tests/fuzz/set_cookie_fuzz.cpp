// Set-Cookie values of the session check's answer and the dates inside them.
#include <ctime>

#include "fuzz.h"
#include "stream/cookies.h"

using namespace halyx_desktop;
using fuzz::expect;

// Each input is tried as a cookie date and then, independently, as a whole Set-Cookie value; a
// failed date parse does not stop the second check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (auto when = stream::parse_cookie_date(text)) {
        // The date written in the preferred form reads back as the same second.
        const std::time_t t = static_cast<std::time_t>(*when);
        std::tm tm{};
        // gmtime_r fails only when the year does not fit a struct tm, so any second the parser
        // accepts must land in that range.
        expect(gmtime_r(&t, &tm) != nullptr, "a date is a calendar date");
        char buf[64];
        // strftime returns 0 if the text and its NUL exceed 64 bytes; without setlocale, %a and %b
        // give the C locale's English names.
        const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        expect(n > 0, "a date can be written");
        expect(stream::parse_cookie_date(std::string_view(buf, n)) == when, "a written date reads back");
    }
    auto parsed = stream::parse_set_cookie(text);
    if (!parsed) return 0;
    const auto& c = parsed->cookie;
    expect(!c.name.empty(), "a cookie has a name");
    expect(c.name.find(';') == std::string::npos && c.value.find(';') == std::string::npos,
           "name and value stop at the first semicolon");
    // This only finds each string somewhere in the text, not at a position; an empty value always
    // matches.
    expect(text.find(c.name) != std::string_view::npos && text.find(c.value) != std::string_view::npos,
           "name and value come from the text");
    if (parsed->has_domain) {
        // A bare "." is rejected here, since the size must exceed one.
        expect(c.domain.size() > 1 && c.domain.front() == '.', "a Domain attribute gives a domain cookie");
        for (char ch : c.domain) expect(!(ch >= 'A' && ch <= 'Z'), "the domain is in lower case");
    }
    if (!c.path.empty()) expect(c.path.front() == '/', "a path starts with a slash");
    return 0;
}
