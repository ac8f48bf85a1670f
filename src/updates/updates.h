// The self-update state and its operations: the automatic check loop, a
// check (with its download), whether an update is ready, and its install.
//
// check_lock is only ever tried, never waited for; the other locks are taken
// inside it one at a time, update_message before ready_update and before
// update_progress wherever they meet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "core/semver.h"
#include "preferences/settings.h"

namespace halyx_desktop::shell {
class App;
}

namespace halyx_desktop::updates {

using preferences::Locked;

// A downloaded, verified update waiting to be installed: the new version's
// text and the whole package, held in memory until the restart.
struct ReadyUpdate {
    std::string version;
    std::string package;
};

struct Updates {
    Locked<std::optional<std::uint8_t>> update_progress;
    std::mutex check_lock;
    Locked<std::string> update_message{std::string("Not checked yet")};
    Locked<std::optional<ReadyUpdate>> ready_update;
};

// Where updates come from and how they are checked. The program uses the
// compiled-in one; tests give their own feed, key and limits.
struct UpdateSource {
    std::string feed_url;
    std::string public_key;  // base64 of a Minisign public-key file
    bool signed_version_required = true;
    SemVer running;
    std::string target;  // the feed's platform key of this machine
    std::chrono::milliseconds check_limit{std::chrono::seconds(60)};
    std::chrono::milliseconds download_limit{std::chrono::seconds(180)};
    std::string extra_pem;  // certificates trusted besides the compiled-in roots
    // What a feed or a package may weigh, so that a server cannot fill the
    // memory; a package is a whole program file, far below its bound.
    std::uint64_t max_feed_bytes = 1024 * 1024;
    std::uint64_t max_package_bytes = 256 * 1024 * 1024;
};

// The build's feed address, the context's key and version, this machine's
// target and the build's development certificates.
UpdateSource compiled_update_source(const shell::App& app);

// Checks the feed and downloads a newer version at once. Success, or the
// failure text that is also left in update_message. Blocks its task for the
// whole check; stop abandons the network waits.
Status check_for_update(shell::App& app, std::stop_token stop = {});
Status check_for_update(shell::App& app, const UpdateSource& source, std::stop_token stop = {});

// True while a downloaded, verified update waits to be installed.
bool update_ready(shell::App& app);

// Installs the ready update over the program file and asks the shell to
// restart. Success means the restart is under way (the application ends
// soon after); otherwise the failure text, with the update still ready.
Status install_ready_update(shell::App& app);

// The background task of set-up: a check 30 seconds after start and then
// whenever six hours of awake time have passed since the last one ended,
// while an account with automatic updates is signed in. Runs until stopped.
void auto_update_loop(shell::App& app, std::stop_token stop);

// The loop itself, with its 30-second wait (false when stopped) and its check
// given, so that tests can drive the time.
void run_update_loop(shell::App& app, const std::function<bool(std::stop_token)>& wait_step,
                     const std::function<void(std::stop_token)>& check, std::stop_token stop);

// The progress of a download: received × 100 ÷ total, at most 100, with the
// product saturating; none when the total is unknown or 0.
std::optional<std::uint8_t> download_progress(std::uint64_t received, std::optional<std::uint64_t> total);

}  // namespace halyx_desktop::updates
