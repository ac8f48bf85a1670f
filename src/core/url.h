// URL parsing and joining on libcurl's URL API, and origins as the URL
// standard defines them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halyx_desktop::url {

struct Url {
    std::string text;    // the whole address, normalised
    std::string scheme;  // lower case
    std::string user;
    std::string password;
    std::string host;  // lower case; IPv6 addresses keep their brackets
    std::optional<std::uint16_t> port;  // explicit port only
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Parses an absolute address of any scheme that carries an authority
// ("scheme://..."). Dot segments of the path are removed.
Result<Url> parse(std::string_view text);

// Resolves a reference against a base address, as a browser resolves a link.
Result<Url> join(const Url& base, std::string_view reference);

// The text before the first ":", lower case, when it is a valid scheme; empty otherwise.
std::string scheme_of(std::string_view text);

// A mailto: address without the header fields that ask a mail program to
// put a local file in the message: every field whose name, percent-decoded,
// is "attach", "attachment" or "insert" (read into the body) in any case. The other fields stay byte for byte and in their
// order; the "?" goes when no field but empty ones is left. Every text after
// the first "?" counts as fields, a "#" included: a mailto: address has no
// fragment, and a mail program may read one as part of a field. Any other
// address comes back as it is.
std::string without_attachments(std::string_view address);

std::optional<std::uint16_t> default_port(std::string_view scheme);

struct Origin {
    bool opaque = true;
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;

    // An opaque origin equals no other origin.
    friend bool operator==(const Origin& a, const Origin& b) {
        return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
    }
};

// The origin of an address: a tuple for the special schemes other than
// "file", the inner http(s) address's origin for "blob", opaque for everything else.
Origin origin_of(std::string_view text);
Origin origin_of(const Url& u);

}  // namespace halyx_desktop::url
