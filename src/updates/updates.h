// The self-update state. check_lock is only ever tried, never waited for;
// the other locks are taken inside it, update_message before ready_update and
// before update_progress.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"

#include "preferences/settings.h"

namespace halyx_desktop::updates {

using preferences::Locked;

// A downloaded, verified update waiting to be installed.
struct ReadyUpdate {
    std::string version;
    std::string package_path;
};

struct Updates {
    Locked<std::optional<std::uint8_t>> update_progress;
    std::mutex check_lock;
    Locked<std::string> update_message{std::string("Not checked yet")};
    Locked<std::optional<ReadyUpdate>> ready_update;
};

}  // namespace halyx_desktop::updates

namespace halyx_desktop::shell {
class App;
}

namespace halyx_desktop::updates {

// True while a downloaded, verified update waits to be installed.
bool update_ready(shell::App& app);

// Checks the feed and downloads a newer version at once. Success, or the
// failure text that is also left in update_message. Blocks its task for the
// whole check; stop abandons the network waits.
Status check_for_update(shell::App& app, std::stop_token stop = {});

// Installs the ready update over the program file and asks the shell to
// restart. Success means the restart is under way (the application ends
// soon after); otherwise the failure text, with the update still ready.
Status install_ready_update(shell::App& app);

}  // namespace halyx_desktop::updates
