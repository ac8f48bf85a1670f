#include "shell/builder.h"

#include <exception>

namespace halyx_desktop::shell {

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    command_handler = std::move(handler);
    items_.push_back("invoke_handler");
    return *this;
}

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler handler) {
    on_second_instance = std::move(handler);
    items_.push_back("single_instance");
    return *this;
}

AppBuilder& AppBuilder::opener() {
    has_opener = true;
    items_.push_back("opener");
    return *this;
}

AppBuilder& AppBuilder::updater() {
    has_updater = true;
    items_.push_back("updater");
    return *this;
}

AppBuilder& AppBuilder::launch_agent(LaunchAgentConfig config) {
    launch_agent_config = std::move(config);
    items_.push_back("launch_agent");
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    // The backend calls the hook from its event loop (a C callback): nothing
    // may be thrown past it. A thrown fault ends start-up like a returned one.
    setup_hook = [hook = std::move(hook)](App& app) -> Status {
        try {
            return hook(app);
        } catch (const std::exception& e) {
            return fail(e.what());
        } catch (...) {
            return fail("unknown exception");
        }
    };
    items_.push_back("setup");
    return *this;
}

std::string setup_failure_report(const std::string& setup_failure) {
    return "Failed to setup app: error encountered during setup hook: " + setup_failure;
}

}  // namespace halyx_desktop::shell
