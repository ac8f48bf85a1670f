/*
 * Serves the embedded local pages: a table of brotli streams looked up by key, decompressed afresh
 * on every read, plus the policy hashes added to HTML answers. serve_asset ties the steps
 * together. A request path resolves to a key through a fixed fallback order, that key's stream is
 * decompressed, the media type comes from the key's suffix, and an HTML page gets the configured
 * policy with the global hashes and its own appended to the matching directives. The table holds
 * only spans over compile-time data, so copying it copies no file bytes.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace halyx_desktop::context {

AssetTable::AssetTable(std::span<const AssetEntry> assets, std::span<const PolicyHash> global_hashes,
                       std::span<const PageHashes> page_hashes)
    : assets_(assets), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

bool AssetTable::contains(std::string_view key) const {
    // A linear scan; any entry with an equal key counts.
    return std::any_of(assets_.begin(), assets_.end(), [&](const AssetEntry& e) { return e.key == key; });
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    auto it = std::find_if(assets_.begin(), assets_.end(), [&](const AssetEntry& e) { return e.key == key; });
    if (it == assets_.end()) return std::nullopt;

    // Streamed, because the stream does not say how large the file is.
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::size_t available_in = it->data.size();
    const std::uint8_t* next_in = it->data.data();
    // Starting at NEEDS_MORE_OUTPUT enters the loop once. With no output buffer the decoder keeps
    // its output internally, and TakeOutput hands over whatever each pass produced. The loop ends
    // on success, on an error, or when the decoder needs more input.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = 0;
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, nullptr,
                                               nullptr);
        std::size_t size = 0;
        const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder, &size);
        out.insert(out.end(), chunk, chunk + size);
    }
    BrotliDecoderDestroyInstance(decoder);
    // A truncated stream asks for more input; trailing bytes are a fault too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

ScriptHashes AssetTable::csp_hashes(std::string_view html_key) const {
    ScriptHashes hashes(global_hashes_.begin(), global_hashes_.end());
    for (const auto& page : page_hashes_)
        if (page.key == html_key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    return hashes;
}

bool serves_local_pages_to(std::string_view window_label) {
    return window_label == "settings" || window_label == "onboarding";
}

std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path) {
    std::string path(request_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    // Only one leading slash is removed. For example, "/" becomes "index.html", and "/settings"
    // tries "/settings", "/settings.html", "/settings/index.html", then "/index.html". So any
    // unknown path falls back to the index page when the table has it.
    if (path.empty()) path = "index.html";
    const std::string key = "/" + path;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
        if (table.contains(candidate)) return candidate;
    return std::nullopt;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string media_type_of(std::string_view key) {
    // Suffixes are matched case-sensitively, so ".HTML" is served as application/octet-stream.
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".css")) return "text/css";
    if (ends_with(key, ".js")) return "text/javascript";
    if (ends_with(key, ".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace

std::string page_policy(std::string_view policy, const ScriptHashes& hashes) {
    std::string out;
    std::size_t start = 0;
    // Because of "<=", an empty policy still makes one pass, and a trailing ';' keeps an empty
    // last directive. Example: "default-src 'self'; script-src 'self'" with one Script hash
    // 'sha256-A' gives "default-src 'self'; script-src 'self' 'sha256-A'". The spacing of each
    // directive is kept as written.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string directive(policy.substr(start, end - start));
        // A copy: the directive grows below.
        const std::size_t first = directive.find_first_not_of(' ');
        const std::string name =
            first == std::string::npos ? std::string() : directive.substr(first, directive.find(' ', first) - first);
        for (const auto& hash : hashes) {
            if ((hash.kind == PolicyHash::Kind::Script && name == "script-src") ||
                (hash.kind == PolicyHash::Kind::Style && name == "style-src")) {
                directive += ' ';
                directive += hash.text;
            }
        }
        out += directive;
        if (end == policy.size()) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       const std::optional<std::string>& configured_policy) {
    auto key = resolve_asset_key(table, request_path);
    if (!key) return std::nullopt;
    auto bytes = table.get(*key);
    if (!bytes) return std::nullopt;  // a broken stream counts as a missing file
    ServedAsset served{*key, std::move(*bytes), media_type_of(*key), std::nullopt};
    // Only HTML keys get a policy, and only when one is configured. Every other answer carries
    // none.
    if (ends_with(*key, ".html") && configured_policy)
        served.content_security_policy = page_policy(*configured_policy, table.csp_hashes(*key));
    return served;
}

}  // namespace halyx_desktop::context
