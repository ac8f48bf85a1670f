// The application builder: what start-up hands to the desktop shell before
// the application is built, and the backend that builds and runs it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace halyx_desktop::shell {

// activation_token: the later launch's token from its desktop (see
// Windows::use_activation_token), empty when it had none.
using SecondInstanceHandler = std::function<void(App&, const std::vector<std::string>& args,
                                                 const std::string& cwd, const std::string& activation_token)>;
using SetupHook = std::function<Status(App&)>;

struct LaunchAgentConfig {
    std::vector<std::string> args;
};

class AppBuilder {
public:
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& single_instance(SecondInstanceHandler handler);
    AppBuilder& opener();
    AppBuilder& updater();
    AppBuilder& launch_agent(LaunchAgentConfig config);
    AppBuilder& setup(SetupHook hook);

    // The names of the items in the order they were given, for tests.
    const std::vector<std::string>& items() const { return items_; }

    CommandHandler command_handler;
    SecondInstanceHandler on_second_instance;
    bool has_opener = false;
    bool has_updater = false;
    LaunchAgentConfig launch_agent_config;
    SetupHook setup_hook;

private:
    std::vector<std::string> items_;
};

// A desktop backend: builds the application from the builder and runs its
// event loop on the calling (main) thread.
class Backend {
public:
    virtual ~Backend() = default;

    enum class Built { Ready, AnotherInstanceRuns };
    // Builds the application. When another instance runs, this launch's
    // arguments have been handed to it and the caller ends with status 0.
    virtual Result<Built> build(AppBuilder builder,
                                std::shared_ptr<const context::AppContext> context) = 0;
    // Runs the event loop. Set-up runs once when the loop is ready; the
    // result is the process's exit status.
    virtual int run() = 0;
    // Shows a failed start where a user looks, besides its report on
    // standard error; waits for no user. Backends without a desktop show nothing.
    virtual void announce_start_failure(const std::string& app_name, const std::string& summary,
                                        const std::string& detail) {
        (void)app_name, (void)summary, (void)detail;
    }
};

// The report of a failed set-up, as it goes to standard error.
std::string setup_failure_report(const std::string& setup_failure);

}  // namespace halyx_desktop::shell
