// The link check of a notification's href: whatever the service sends, a link
// that passes stays on the service origin and out of its API.
#include <cctype>
#include <vector>

#include "delivery/delivery.h"
#include "fuzz.h"

using namespace halyx_desktop;
using fuzz::expect;

namespace {

bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}

// The path a browser opens, following the URL standard's path state: "%2e"
// counts as a dot in single- and double-dot segments.
std::string as_a_browser_resolves(std::string_view path) {
    std::vector<std::string> segments;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        const bool single = segment == "." || equals_lower(segment, "%2e");
        const bool dbl = segment == ".." || equals_lower(segment, ".%2e") || equals_lower(segment, "%2e.") ||
                         equals_lower(segment, "%2e%2e");
        if (dbl) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single) {
            if (last) segments.emplace_back();
        } else {
            segments.emplace_back(segment);
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out.empty() ? "/" : out;
}

void check(const std::string& candidate, const char* endpoint_text) {
    auto endpoint = url::parse(endpoint_text);
    expect(endpoint.ok(), "the endpoint parses");
    auto link = delivery::checked_link(candidate, *endpoint);
    if (!link) return;
    const auto service = url::origin_of(*endpoint);
    expect(url::origin_of(*link) == service, "a passing link is on the service origin");
    // Read again from its text, as the main window will get it.
    auto reread = url::parse(link->text);
    expect(reread.ok(), "a passing link is an address");
    expect(url::origin_of(*reread) == service, "its text, read again, is on the service origin");
    expect(url::origin_of(link->text) == service, "the navigation rule lets it load");
    expect(reread->user.empty() && reread->password.empty(), "a passing link carries no credentials");
    expect(!as_a_browser_resolves(reread->path).starts_with("/api/"), "a passing link stays out of the API");
    std::string origin_text = reread->scheme + "://" + reread->host;
    if (endpoint->port) origin_text += ":" + std::to_string(*endpoint->port);
    expect(link->text.starts_with(origin_text + "/"), "a passing link starts with the service origin");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string candidate(fuzz::as_text(data, size));
    check(candidate, "https://halyx.test/api/v1/notifications/desktop-stream");
    check(candidate, "https://localhost:8443/api/v1/notifications/desktop-stream");
    return 0;
}
