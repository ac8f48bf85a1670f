/*
 * Assembles the compiled-in application context. build_context runs the configuration, the
 * identity, icon decoding, catalogue building and access resolution in that order, returns the
 * first failure, and moves the results into one AppContext that is then shared as const. The
 * policy string is built from the scheme constants. The global scripts are views over byte arrays
 * linked into the program.
 */
#include "context/context.h"

#include <cstddef>

#include "core/embedded.h"
#include "core/url.h"

extern const unsigned char halyx_bridge_js[];
extern const std::size_t halyx_bridge_js_size;
extern const unsigned char halyx_autostart_js[];
extern const std::size_t halyx_autostart_js_size;
extern const unsigned char halyx_opener_js[];
extern const std::size_t halyx_opener_js_size;
extern const unsigned char halyx_updater_js[];
extern const std::size_t halyx_updater_js_size;

namespace halyx_desktop::context {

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

bool is_local_page_url(std::string_view address) { return url::scheme_of(address) == kLocalPageScheme; }

GlobalScripts global_scripts() {
    auto text = [](const unsigned char* bytes, std::size_t size) {
        return std::string_view(reinterpret_cast<const char*>(bytes), size);
    };
    // The order matters: bridge() reads index 0, and facility_modules joins indices 1 to 3.
    return GlobalScripts{{
        text(halyx_bridge_js, halyx_bridge_js_size),
        text(halyx_autostart_js, halyx_autostart_js_size),
        text(halyx_opener_js, halyx_opener_js_size),
        text(halyx_updater_js, halyx_updater_js_size),
    }};
}

std::string GlobalScripts::facility_modules() const {
    std::string joined;
    for (std::size_t i = 1; i < scripts.size(); ++i) {
        joined += scripts[i];
        // Each script is made to end in a newline so the next one cannot continue its last line.
        // An empty script adds nothing.
        if (!joined.empty() && joined.back() != '\n') joined += '\n';
    }
    return joined;
}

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
    // The reference becomes "core:default". It is checked before use, and a reference that fails
    // the check aborts the whole build.
    grant.permissions = {std::string(kCoreCatalogue) + ":" + kDefaultSet};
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
    auto catalogues = build_catalogues();
    if (!catalogues) return fail(catalogues.error());
    // The catalogues are moved into the resolved table, and the grant's references are expanded
    // over them.
    auto access = resolve_access(config->access_grants, std::move(*catalogues));
    if (!access) return fail(access.error());

    auto ctx = std::make_shared<AppContext>();
    ctx->config = std::move(*config);
    ctx->identity = std::move(*identity);
    ctx->default_window_icon = std::move(*icon);
    ctx->assets = std::move(assets);
    ctx->access = std::move(*access);
    ctx->scripts = global_scripts();
    ctx->updater = UpdaterSettings{kUpdaterPublicKey, true};
    // Converting to a const pointer keeps every holder to read-only access.
    return std::shared_ptr<const AppContext>(std::move(ctx));
}

}  // namespace halyx_desktop::context
