#pragma once

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

// Not built yet: every operation reports that the facility is unavailable.
class XdgLaunchAgent final : public LaunchAgent {
public:
    explicit XdgLaunchAgent(App& app) : app_(app) {}
    Result<bool> is_registered() override { return fail("start at sign-in is not available"); }
    Status register_agent() override { return fail("start at sign-in is not available"); }
    Status remove() override { return fail("start at sign-in is not available"); }
private:
    [[maybe_unused]] App& app_;
};

}  // namespace halyx_desktop::shell::gtk
