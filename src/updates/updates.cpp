#include "updates/updates.h"

#include "shell/shell.h"

namespace halyx_desktop::updates {

bool update_ready(shell::App& app) {
    auto state = app.state<Updates>();
    if (!state) return false;
    std::lock_guard lock(state->ready_update.mutex);
    return state->ready_update.value.has_value();
}

}  // namespace halyx_desktop::updates
