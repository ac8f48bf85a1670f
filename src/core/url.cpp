#include "core/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace halyx_desktop::url {

namespace {

struct UrlHandle {
    CURLU* h;
    UrlHandle() : h(curl_url()) {}
    ~UrlHandle() { curl_url_cleanup(h); }
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
};

std::optional<std::string> get(CURLU* h, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool has_authority(std::string_view text) {
    std::string scheme = scheme_of(text);
    return !scheme.empty() && text.substr(scheme.size(), 3) == "://";
}

Result<Url> read(CURLU* h) {
    Url u;
    auto text = get(h, CURLUPART_URL);
    auto scheme = get(h, CURLUPART_SCHEME);
    auto host = get(h, CURLUPART_HOST);
    if (!text || !scheme || !host) return fail("invalid URL");
    u.scheme = lower(*scheme);
    u.host = lower(*host);
    u.user = get(h, CURLUPART_USER).value_or("");
    u.password = get(h, CURLUPART_PASSWORD).value_or("");
    if (auto port = get(h, CURLUPART_PORT)) {
        unsigned long p = std::stoul(*port);
        if (p > 65535) return fail("invalid URL port");
        u.port = static_cast<std::uint16_t>(p);
    }
    u.path = get(h, CURLUPART_PATH).value_or("/");
    u.query = get(h, CURLUPART_QUERY);
    u.fragment = get(h, CURLUPART_FRAGMENT);
    // Rebuild the text so that the scheme and host read in lower case.
    std::string rebuilt = u.scheme + "://";
    if (!u.user.empty() || !u.password.empty()) {
        rebuilt += u.user;
        if (!u.password.empty()) rebuilt += ":" + u.password;
        rebuilt += "@";
    }
    rebuilt += u.host;
    if (u.port) rebuilt += ":" + std::to_string(*u.port);
    rebuilt += u.path;
    if (u.query) rebuilt += "?" + *u.query;
    if (u.fragment) rebuilt += "#" + *u.fragment;
    u.text = rebuilt;
    return u;
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text with every "%" and two hex digits as the byte they name; any
// other "%" as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether a mailto: header field ("name=value", or a name alone) asks for a
// local file in the message: attached, or read into the body ("insert").
bool names_attachment(std::string_view field) {
    const std::string name = lower(percent_decoded(field.substr(0, field.find('='))));
    return name == "attach" || name == "attachment" || name == "insert";
}

}  // namespace

std::string scheme_of(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return "";
    std::string_view s = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return "";
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    }
    return lower(std::string(s));
}

std::string without_attachments(std::string_view address) {
    if (scheme_of(address) != "mailto") return std::string(address);
    const auto question = address.find('?');
    if (question == std::string_view::npos) return std::string(address);
    const std::string_view fields = address.substr(question + 1);
    std::vector<std::string_view> kept;
    bool dropped = false;
    for (std::size_t start = 0;;) {
        const auto end = fields.find('&', start);
        const std::string_view field =
            fields.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (names_attachment(field)) {
            dropped = true;
        } else {
            kept.push_back(field);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!dropped) return std::string(address);
    std::string out(address.substr(0, question));
    if (std::all_of(kept.begin(), kept.end(), [](std::string_view field) { return field.empty(); })) return out;
    out += '?';
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '&';
        out += kept[i];
    }
    return out;
}

Result<Url> parse(std::string_view text) {
    if (!has_authority(text)) return fail("invalid URL");
    UrlHandle u;
    if (!u.h) return fail("out of memory");
    std::string s(text);
    if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), kParseFlags) != CURLUE_OK) return fail("invalid URL");
    return read(u.h);
}

Result<Url> join(const Url& base, std::string_view reference) {
    UrlHandle u;
    if (!u.h) return fail("out of memory");
    if (curl_url_set(u.h, CURLUPART_URL, base.text.c_str(), kParseFlags) != CURLUE_OK)
        return fail("invalid base URL");
    std::string ref(reference);
    if (curl_url_set(u.h, CURLUPART_URL, ref.c_str(), kParseFlags) != CURLUE_OK)
        return fail("invalid URL");
    return read(u.h);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

Origin origin_of(const Url& u) {
    Origin o;
    auto port = u.port ? u.port : default_port(u.scheme);
    if (!port) return o;  // not a special scheme with a tuple origin
    o.opaque = false;
    o.scheme = u.scheme;
    o.host = u.host;
    o.port = *port;
    return o;
}

Origin origin_of(std::string_view text) {
    std::string scheme = scheme_of(text);
    if (scheme == "blob") {
        // A blob address carries the origin of the page that made it, but
        // only an http or https one: every other inner address (another
        // blob, ws, ftp, file, ...) gives an opaque origin.
        std::string_view inner = text.substr(5);
        const std::string inner_scheme = scheme_of(inner);
        if (inner_scheme != "http" && inner_scheme != "https") return Origin{};
        return origin_of(inner);
    }
    if (!default_port(scheme)) return Origin{};
    auto parsed = parse(text);
    if (!parsed) return Origin{};
    return origin_of(*parsed);
}

}  // namespace halyx_desktop::url
