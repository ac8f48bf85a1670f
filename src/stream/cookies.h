// The session cookie of the main window's web view: read as a ready-made
// Cookie header, and renewed from a session check's Set-Cookie values.
//
// The store belongs to the main thread, so reads and renewals run as jobs on
// the blocking pool that hand their request to the main thread. Cookie values
// are never written anywhere but into requests to the service.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop::stream {

inline constexpr std::string_view kSessionCookieSuffix = "better-auth.session_token";

// A cookie counts as a session cookie when its name ends with the suffix,
// byte for byte.
bool is_session_cookie_name(std::string_view name);

// "name=value" of every session cookie, sorted byte-wise and joined with "; ".
// Empty when there is none.
std::string session_cookie_header(const std::vector<shell::Cookie>& cookies);

// One Set-Cookie value. A Domain attribute gives a domain cookie, written the
// way the store spells those: with a leading dot. Partitioned is parsed but
// the store has no place for it.
struct SetCookie {
    shell::Cookie cookie;
    bool has_domain = false;
    bool partitioned = false;
};

// Refuses a value whose first segment has no "=" or an empty name; any other
// attribute it cannot read is ignored.
Result<SetCookie> parse_set_cookie(std::string_view value);

// An HTTP cookie date ("Wed, 21 Oct 2015 07:28:00 GMT" and its relatives) as
// seconds since the epoch.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

// Blocking job: asks the main thread for the cookies the store would send to
// the address and builds the session cookie header from them.
Result<std::string> read_session_cookie_header(shell::App& app, const std::string& url);

// The session cookie header for the address, read on the blocking pool.
Result<std::string> read_session(shell::App& app, const std::string& url);
// The same; a stop request ends the wait (the job still runs to its end).
Result<std::string> read_session(shell::App& app, const std::string& url, std::stop_token stop);

// Blocking job: hands the session cookies among the values to the store; a
// cookie without Domain gets the service host.
Status store_renewed_session_cookies(shell::App& app, const std::vector<std::string>& set_cookies,
                                     const std::string& host);

}  // namespace halyx_desktop::stream
