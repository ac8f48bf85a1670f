// The self-updater: checks the feed, downloads and verifies a package, and
// installs it over the program file. It knows nothing of the application's
// update state; check_for_update and install_ready_update (updates.h) drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/semver.h"
#include "core/url.h"
#include "net/http_client.h"
#include "updates/feed.h"
#include "updates/minisign.h"

namespace halyx_desktop::updates {

class Updater {
public:
    struct Settings {
        url::Url endpoint;             // the feed, the updater's only endpoint
        std::string public_key;        // base64 of a Minisign public-key file
        bool signed_version_required = true;
        SemVer running;                // the version the feed is compared with
        std::string target;            // the feed's platform key of this machine
        std::chrono::milliseconds check_limit{std::chrono::seconds(60)};
        std::string extra_pem;         // certificates trusted besides the compiled-in roots
        // The largest feed and package taken: a server that sends or announces
        // more fails the check or the download.
        std::uint64_t max_feed_bytes = 0;
        std::uint64_t max_package_bytes = 0;
    };

    // Fails with a sentence for the user when the endpoint is not https or the
    // key is not a Minisign public key.
    static Result<Updater> build(Settings settings);

    // None when the feed offers nothing newer than the running version. The
    // feed is followed through redirects only on its own host.
    Result<std::optional<UpdateDescriptor>> check(std::stop_token stop);

    // The whole package, only once its signature verified against the key and
    // (when required) it was signed for the announced version. The signature
    // binds the package, so its address may redirect to any https host.
    Result<std::string> download(const UpdateDescriptor& update, std::chrono::milliseconds limit,
                                 const net::Progress& progress, std::stop_token stop);

private:
    Updater(Settings settings, minisign::PublicKey key, std::shared_ptr<net::HttpClient> client)
        : settings_(std::move(settings)), key_(key), client_(std::move(client)) {}

    Settings settings_;
    minisign::PublicKey key_;
    std::shared_ptr<net::HttpClient> client_;
};

// Whether the package is a program for this machine: a script ("#!"), or an
// ELF executable or position-independent executable (not a shared library)
// of the running program's class, byte order and machine. A signed package
// may still be a build for another machine. Whether it loads here is
// install_package's to find out.
bool starts_on_this_machine(std::string_view package);

// Puts the package in place of the program file (the running executable, or
// the AppImage), keeping the old file when anything fails. A package that is
// no program for this machine is refused before anything is replaced; so is
// one that names an audit library (DT_AUDIT, DT_DEPAUDIT), a dynamically
// linked one that names another loader than this program's, or one that does
// not load here (shell::loads_here, given load_limit), looked at as the new
// file beside the old one before it takes its place.
Status install_package(const std::filesystem::path& program_file, std::string_view package,
                       std::chrono::milliseconds load_limit = std::chrono::seconds(10));

}  // namespace halyx_desktop::updates
