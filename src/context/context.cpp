#include "context/context.h"

#include "core/embedded.h"

namespace halyx_desktop::context {

const char* const kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDMwNDRBQzU5OTA5RjhENQpSV1RWK0FtWnhV"
    "b0VRNFhPT0RiYlJEWThITlhnYzJ0NGdFWE43Q3krc24wMDJGZm1Zd0tIL0VWQQo=";

std::string content_security_policy() {
    const std::string file_scheme = kLocalFileScheme;
    const std::string bridge = kBridgeScheme;
    return "default-src 'self'; "
           "script-src 'self'; "
           "style-src 'self'; "
           "img-src 'self' " + file_scheme + ": http://" + file_scheme + ".localhost; "
           "connect-src " + bridge + ": http://" + bridge + ".localhost; "
           "object-src 'none'; "
           "base-uri 'none'; "
           "frame-src 'none'";
}

namespace {

// A permission identifier: ASCII letters, digits, hyphens and colons; no
// hyphen next to a colon; ending in neither.
bool is_permission_identifier(const std::string& s) {
    if (s.empty() || s.back() == '-' || s.back() == ':') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == ':';
        if (!ok) return false;
        if (c == ':' && ((i > 0 && s[i - 1] == '-') || (i + 1 < s.size() && s[i + 1] == '-')))
            return false;
    }
    return true;
}

}  // namespace

Result<ContextConfig> build_config() {
    ContextConfig config;
    config.product_name = "Halyx";
    config.version = "0.4.1";
    config.identifier = "app.halyxware.desktop";
    config.content_security_policy = content_security_policy();

    AccessGrant grant;
    grant.identifier = "desktop-local";
    grant.local = true;
    grant.windows = {"onboarding", "settings"};
    grant.permissions = {"core:default"};
    for (const auto& p : grant.permissions) {
        if (!is_permission_identifier(p)) return fail("invalid permission identifier: " + p);
    }
    config.access_grants.push_back(std::move(grant));

    config.global_scripts = true;
    config.page_directory = "../frontend";
    // Only what the repository has: there is no macOS icon set on Linux.
    config.package_icons = {"icons/icon.png"};
    config.facility_settings["updater"] = {{"pubkey", kUpdaterPublicKey}, {"signedVersionRequired", true}};
    return config;
}

Result<AppIdentity> build_identity() {
    auto version = SemVer::parse("0.4.1");
    if (!version) return fail(version.error());
    return AppIdentity{"Halyx", *version, "", "", "halyx-desktop"};
}

Result<std::shared_ptr<const AppContext>> build_context(AssetTable assets) {
    auto config = build_config();
    if (!config) return fail(config.error());
    auto identity = build_identity();
    if (!identity) return fail(identity.error());
    auto icon = decode_png(embedded_icon_png());
    if (!icon) return fail(icon.error());

    auto ctx = std::make_shared<AppContext>();
    ctx->config = std::move(*config);
    ctx->identity = std::move(*identity);
    ctx->default_window_icon = std::move(*icon);
    ctx->assets = std::move(assets);
    ctx->updater = UpdaterSettings{kUpdaterPublicKey, true};
    return std::shared_ptr<const AppContext>(std::move(ctx));
}

}  // namespace halyx_desktop::context
