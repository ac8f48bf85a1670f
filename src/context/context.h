// The compiled-in application context: identity, the local pages' content
// security policy, the one access grant and the table of built-in commands it
// resolves to, the global scripts of the local pages and the updater's
// settings. Built once before the application, read-only afterwards and read
// without locks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/access.h"
#include "core/image.h"
#include "core/result.h"
#include "core/semver.h"
#include "context/assets.h"

namespace halyx_desktop::context {

// Schemes and hosts of the shell's own pages. The local-page host is a
// reserved name that no real server can answer; only the scheme makes a page
// local (is_local_page_url).
inline constexpr const char* kLocalPageScheme = "halyx";
inline constexpr const char* kLocalPageHost = "app.halyx.invalid";
// Named in the policy but never served: the shell's local-file scheme and the
// command-bridge scheme, each in its bare form and as http on the local host
// of the same name.
inline constexpr const char* kLocalFileScheme = "halyx-asset";
inline constexpr const char* kBridgeScheme = "halyx-ipc";

// Whether the address is one of the shell's own pages: served under the
// local-page scheme. Only these pages may call built-in commands.
bool is_local_page_url(std::string_view address);

struct UpdaterSettings {
    std::string public_key;  // base64 of a Minisign public-key file
    bool signed_version_required = true;
};

struct ContextConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<nlohmann::json> windows;  // none: every window is made in code
    std::optional<std::string> content_security_policy;
    std::vector<AccessGrant> access_grants;
    bool global_scripts = false;
    bool tray_declared = false;
    std::string page_directory;
    std::vector<std::string> package_icons;
    std::map<std::string, nlohmann::json> facility_settings;
};

struct AppIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The scripts the shell puts into its local pages, in order: the bridge
// script (src/shell/bridge.js), then the start-at-sign-in, opener and updater
// module scripts (src/context/scripts/), which the shell injects joined as one.
// They are compiled in and never copied.
struct GlobalScripts {
    std::array<std::string_view, 4> scripts;

    std::string_view bridge() const { return scripts[0]; }
    std::string facility_modules() const;
};

GlobalScripts global_scripts();

struct AppContext {
    ContextConfig config;
    AppIdentity identity;
    Image default_window_icon;  // for any window that sets none of its own
    // None: the set-up step gives the tray its image in code, and the windows
    // take the default icon.
    std::optional<Image> app_icon;
    std::optional<Image> tray_icon;
    AssetTable assets;
    CommandAccessTable access;
    GlobalScripts scripts;
    UpdaterSettings updater;

    // The application's name as people see it: the product name, else the
    // identity's name.
    std::string display_name() const { return config.product_name.value_or(identity.name); }
};

// The updater's public key: base64 text (152 characters) of a Minisign
// public-key file; this project's own key unless the build sets
// HALYX_UPDATER_PUBKEY. Each executable links its own definition (generated
// by CMake), so a test build can carry a test key.
extern const char* const kUpdaterPublicKey;

std::string content_security_policy();

Result<ContextConfig> build_config();
Result<AppIdentity> build_identity();
// Builds the whole record. It works only on compile-time constants.
Result<std::shared_ptr<const AppContext>> build_context(AssetTable assets);

}  // namespace halyx_desktop::context
