/*
 * Parses Set-Cookie values and cookie dates, builds the Cookie header from session cookies, and
 * connects blocking-pool jobs to the cookie store, which only the main thread touches. A read
 * posts a request to the main loop and waits on a promise that the store's callback fulfils,
 * bounded by a backstop timeout. A renewal posts one add request per parsed session cookie and
 * does not wait for any of them. The date parser splits text into tokens and gives each one to the
 * first field still unset that can take it.
 */
#include "stream/cookies.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>

#include "stream/blocking.h"

namespace halyx_desktop::stream {

namespace {

// The one failure text for every way a read of the store can go wrong.
constexpr const char* kCannotRead = "Cannot read Halyx session";
constexpr auto kReplyBackstop = std::chrono::seconds(3);

// Only space and tab are trimmed; other whitespace stays part of the text.
std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ASCII-only and independent of locale, so bytes outside A–Z pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that the leap day falls at the end of the year. Tracing
    // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 −
    // 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Maps March to 0 and February to 11, so March 1 gives (0+2)/5 + 0 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// m must be 1 to 12; parse_cookie_date only passes months that came from the 12-entry table.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Digits, letters and ':' are not delimiters, so "07:28:00" and "GMT" each stay one token.
bool is_date_delimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
           (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// A run of 1 to max_digits digits at the start of the token, not followed by
// another digit.
std::optional<int> leading_number(std::string_view token, std::size_t min_digits, std::size_t max_digits) {
    // Anything after the digits is allowed, so "21st" gives 21. A token with more digits than
    // max_digits is refused, not cut short: "2015" fails for a day.
    std::size_t n = 0;
    while (n < token.size() && is_digit(token[n])) ++n;
    if (n < min_digits || n > max_digits) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
    return value;
}

// Needs exactly three fields of one or two digits each, separated by ':'. Letters may follow, so
// "07:28:00GMT" is accepted, while "7:28" and "07:28:000" are not.
std::optional<std::array<int, 3>> parse_time(std::string_view token) {
    std::array<int, 3> parts{};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t n = 0;
        while (pos + n < token.size() && is_digit(token[pos + n])) ++n;
        if (n < 1 || n > 2) return std::nullopt;
        parts[i] = std::stoi(std::string(token.substr(pos, n)));
        pos += n;
        if (i < 2) {
            if (pos >= token.size() || token[pos] != ':') return std::nullopt;
            ++pos;
        }
    }
    if (pos < token.size() && is_digit(token[pos])) return std::nullopt;
    return parts;
}

}  // namespace

// Case matters here, unlike in the attribute names below.
bool is_session_cookie_name(std::string_view name) {
    return name.size() >= kSessionCookieSuffix.size() &&
           name.substr(name.size() - kSessionCookieSuffix.size()) == kSessionCookieSuffix;
}

// Only session cookies go into the header. Sorting makes the header the same whatever order the
// store returns the cookies in.
std::string session_cookie_header(const std::vector<shell::Cookie>& cookies) {
    std::vector<std::string> pieces;
    for (const auto& c : cookies)
        if (is_session_cookie_name(c.name)) pieces.push_back(c.name + "=" + c.value);
    // std::string compares bytes as unsigned char, so this is byte order.
    std::sort(pieces.begin(), pieces.end());
    std::string header;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) header += "; ";
        header += pieces[i];
    }
    return header;
}

// Each field keeps its first match, tried in the order time, day, month, year. Tracing "Wed, 21
// Oct 2015 07:28:00 GMT": "Wed" fits nothing, "21" becomes the day, "Oct" the month, "2015" the
// year (the day is already set), "07:28:00" the time, and "GMT" is ignored.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    std::optional<std::array<int, 3>> time;
    std::optional<int> day, month, year;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view token = text.substr(start, i - start);
        if (token.empty()) continue;
        if (!time) {
            if (auto t = parse_time(token)) {
                time = t;
                continue;
            }
        }
        if (!day) {
            if (auto d = leading_number(token, 1, 2)) {
                day = d;
                continue;
            }
        }
        // Only the first three letters count, so "October" and "Octopus" both give 10.
        if (!month && token.size() >= 3) {
            bool found = false;
            for (int m = 0; m < 12; ++m) {
                if (iequals(token.substr(0, 3), kMonths[m])) {
                    month = m + 1;
                    found = true;
                    break;
                }
            }
            if (found) continue;
        }
        if (!year) {
            if (auto y = leading_number(token, 2, 4)) {
                year = y;
                continue;
            }
        }
    }
    if (!time || !day || !month || !year) return std::nullopt;
    int y = *year;
    // Two-digit years 70–99 become 19xx and 0–69 become 20xx. A three-digit year stays as it is
    // and is then refused by the 1601 floor.
    if (y >= 70 && y <= 99) y += 1900;
    else if (y >= 0 && y <= 69) y += 2000;
    const auto [hh, mm, ss] = *time;
    if (y < 1601 || *day < 1 || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    // Refuses impossible dates, so 29 Feb 2015 fails while 29 Feb 2016 passes.
    if (static_cast<unsigned>(*day) > days_in_month(y, static_cast<unsigned>(*month))) return std::nullopt;
    const std::int64_t days = days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // Any zone token is ignored and the time is read as UTC, so 1970-01-02 00:00:00 gives 86400.
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

// The first '=' splits name from value, so "a=b=c" gives name "a" and value "b=c". Attributes are
// split at every ';' with no quoting.
Result<SetCookie> parse_set_cookie(std::string_view value) {
    const auto semicolon = value.find(';');
    const std::string_view pair = value.substr(0, semicolon);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return fail("no name-value pair");
    const std::string_view name = trim_ws(pair.substr(0, eq));
    if (name.empty()) return fail("empty cookie name");

    SetCookie out;
    out.cookie.name = std::string(name);
    out.cookie.value = std::string(trim_ws(pair.substr(eq + 1)));

    std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
    while (!rest.empty()) {
        const auto next = rest.find(';');
        std::string_view av = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const auto av_eq = av.find('=');
        const std::string_view key = trim_ws(av.substr(0, av_eq));
        // An attribute without '=' (such as "Secure") gets an empty value.
        const std::string_view val = av_eq == std::string_view::npos ? std::string_view() : trim_ws(av.substr(av_eq + 1));
        // A later attribute of the same name wins over an earlier one.
        if (iequals(key, "expires")) {
            // An Expires that cannot be parsed leaves the earlier one in place.
            if (auto when = parse_cookie_date(val)) out.cookie.expires = when;
        } else if (iequals(key, "max-age")) {
            // A leading '+', a lone '-' or any non-digit makes the attribute be skipped.
            if (val.empty() || !(is_digit(val.front()) || val.front() == '-')) continue;
            const bool negative = val.front() == '-';
            std::string_view digits = negative ? val.substr(1) : val;
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) continue;
            std::int64_t seconds = 0;
            for (char c : digits) {
                // Saturates instead of overflowing, so a 20-digit value gives INT64_MAX, or its
                // negation when negative.
                if (seconds > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
                    seconds = std::numeric_limits<std::int64_t>::max();
                    break;
                }
                seconds = seconds * 10 + (c - '0');
            }
            out.cookie.max_age = negative ? -seconds : seconds;
        } else if (iequals(key, "domain")) {
            std::string_view domain = val;
            // A leading dot is dropped and then put back, lowercased: "Example.COM" becomes
            // ".example.com", and a bare "." is ignored.
            if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
            if (domain.empty()) continue;
            std::string d = ".";
            for (char c : domain) d += lower(c);
            out.cookie.domain = std::move(d);
            out.has_domain = true;
        } else if (iequals(key, "path")) {
            // A path that does not start with '/' is ignored, keeping any earlier one.
            if (val.empty() || val.front() != '/') continue;
            out.cookie.path = std::string(val);
        } else if (iequals(key, "secure")) {
            out.cookie.secure = true;
        } else if (iequals(key, "httponly")) {
            out.cookie.http_only = true;
        } else if (iequals(key, "samesite")) {
            // An unknown SameSite value leaves the earlier setting in place.
            if (iequals(val, "lax")) out.cookie.same_site = "Lax";
            else if (iequals(val, "strict")) out.cookie.same_site = "Strict";
            else if (iequals(val, "none")) out.cookie.same_site = "None";
        } else if (iequals(key, "partitioned")) {
            out.partitioned = true;
        }
    }
    return out;
}

Result<std::string> read_session_cookie_header(shell::App& app, const std::string& url) {
    using Cookies = Result<std::vector<shell::Cookie>>;
    // The reply channel: dropping the store's callback unanswered breaks the promise.
    struct Reply {
        std::promise<Cookies> promise;
        // Makes sure the value is set at most once, since a second set_value on the promise would
        // throw.
        std::atomic<bool> answered{false};
    };
    auto reply = std::make_shared<Reply>();
    auto answer = reply->promise.get_future();
    shell::App* handle = &app;
    app.post_to_main([handle, url, reply]() mutable {
        handle->cookies().cookies_for_url(url, [reply](Cookies cookies) {
            if (!reply->answered.exchange(true)) reply->promise.set_value(std::move(cookies));
        });
        // Drops the task's reference, so only the store's callback holds the Reply. If the store
        // discards the callback unanswered, the promise is destroyed and the future raises
        // broken_promise, which is caught below.
        reply.reset();
    });
    // This thread keeps only the future, so the reply's lifetime belongs to the main-thread side.
    reply.reset();
    // The store answers within about a second while the main loop runs; this
    // backstop only ends a job whose request the ended loop will never run,
    // which would otherwise hold up the pool's shutdown at exit.
    if (answer.wait_for(kReplyBackstop) != std::future_status::ready) return fail(kCannotRead);
    try {
        Cookies cookies = answer.get();
        if (!cookies) return fail(kCannotRead);
        return session_cookie_header(*cookies);
    } catch (const std::future_error&) {
        return fail(kCannotRead);
    }
}

Result<std::string> read_session(shell::App& app, const std::string& url, std::stop_token stop) {
    // The job holds a reference to app, so app must outlive the job even after a stop ends the
    // wait.
    auto outcome = run_blocking<Result<std::string>>(
        app, [&app, url] { return read_session_cookie_header(app, url); }, stop);
    if (outcome.stopped) return fail("the read was abandoned");
    // No value means the job threw or was dropped without running.
    if (!outcome.value) return fail(kCannotRead);
    return std::move(*outcome.value);
}

Result<std::string> read_session(shell::App& app, const std::string& url) {
    // A default stop token can never be stopped, so this waits for the job to finish.
    return read_session(app, url, std::stop_token());
}

// One value that cannot be parsed fails the whole call, but cookies posted before it stay queued.
// Cookies that are not session cookies are skipped.
Status store_renewed_session_cookies(shell::App& app, const std::vector<std::string>& set_cookies,
                                     const std::string& host) {
    shell::App* handle = &app;
    for (const auto& value : set_cookies) {
        auto parsed = parse_set_cookie(value);
        if (!parsed) return fail("Invalid renewed session cookie");
        if (!is_session_cookie_name(parsed->cookie.name)) continue;
        shell::Cookie cookie = std::move(parsed->cookie);
        // A host-only cookie gets the bare host, with no leading dot.
        if (!parsed->has_domain) cookie.domain = host;
        // The store's answer is not awaited.
        app.post_to_main([handle, cookie = std::move(cookie)] { handle->cookies().add_cookie(cookie, {}); });
    }
    return success();
}

}  // namespace halyx_desktop::stream
