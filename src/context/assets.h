// The embedded local pages: seven files kept as brotli streams inside the
// program, with the policy hashes of the scripts the shell puts into every
// page. Built from compile-time data, read-only afterwards and read from any
// thread without a lock. Nothing of it is read from disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halyx_desktop::context {

struct AssetEntry {
    std::string_view key;                // "/index.html": the path below the page directory
    std::span<const std::uint8_t> data;  // one brotli stream of the whole file
};

// One source expression of a content security policy, "'sha256-<base64>'",
// for the directive of its kind.
struct PolicyHash {
    enum class Kind { Script, Style };
    Kind kind;
    std::string_view text;
};

using ScriptHashes = std::vector<PolicyHash>;

struct PageHashes {
    std::string_view key;  // of an HTML asset
    std::span<const PolicyHash> hashes;
};

class AssetTable {
public:
    AssetTable() = default;  // no files: every request is not found
    AssetTable(std::span<const AssetEntry> assets, std::span<const PolicyHash> global_hashes,
               std::span<const PageHashes> page_hashes);

    std::span<const AssetEntry> entries() const { return assets_; }
    bool contains(std::string_view key) const;

    // The file's bytes, decompressed afresh into a buffer of the caller's;
    // none for a key that is not in the table or a stream that fails to
    // decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // The global hashes in their order, then the page's own.
    ScriptHashes csp_hashes(std::string_view html_key) const;

private:
    std::span<const AssetEntry> assets_;
    std::span<const PolicyHash> global_hashes_;
    std::span<const PageHashes> page_hashes_;
};

// The table compiled from frontend/ when the program is built.
AssetTable embedded_assets();

// The windows whose local pages the shell serves. The main window shows the
// service and never loads them.
bool serves_local_pages_to(std::string_view window_label);

// The key a request path resolves to: the path itself with one leading "/"
// (an empty path stands for "index.html"), then the path with ".html", then
// with "/index.html", last "/index.html"; none when the table has none of them.
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path);

// The configured policy with each hash added to "script-src" or "style-src".
std::string page_policy(std::string_view policy, const ScriptHashes& hashes);

// What the local-page scheme answers for one request path: the bytes, their
// media type and, for an HTML page, its policy. Each answer owns its bytes.
struct ServedAsset {
    std::string key;
    std::vector<std::uint8_t> bytes;
    std::string media_type;
    std::optional<std::string> content_security_policy;
};

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       const std::optional<std::string>& configured_policy);

}  // namespace halyx_desktop::context
