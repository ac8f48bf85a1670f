// The self-update state. check_lock is only ever tried, never waited for;
// the other locks are taken inside it, update_message before ready_update and
// before update_progress.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace halyx_desktop::updates
