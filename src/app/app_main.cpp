/*
 * Starts the desktop application. It fills an AppBuilder and wraps its set-up hook so a failed
 * set-up is also announced on the desktop. It then builds the context on a joined thread with a
 * large stack and hands builder and context to the backend. Each start failure is written to
 * standard error, announced through the backend, and ends with status 101. A launch that finds
 * another instance running returns 0 without running the event loop.
 */
#include "app/app_main.h"

#include <cstdio>

#include "context/context.h"
#include "commands/dispatch.h"
#include "app/setup.h"
#include "onboarding/forward.h"

namespace halyx_desktop {

namespace {

// The stack size for the thread that builds the context: 8 MiB.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kCouldNotStart = "Halyx could not start";

void report(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// Standard error only reaches a user who started the program from a terminal.
void announce(shell::Backend& backend, const std::string& detail) {
    backend.announce_start_failure("Halyx", kCouldNotStart, detail);
}

}  // namespace

// The arguments and working directory of the later launch are ignored. Only its activation token
// is used.
void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&,
                        const std::string& activation_token) {
    app.windows().use_activation_token(activation_token);
    onboarding::bring_app_forward(app);
}

void assemble(shell::AppBuilder& builder) {
    builder.invoke_handler(invoke_handler)
        .single_instance(on_second_instance)
        .opener()
        .updater()
        .launch_agent(shell::LaunchAgentConfig{{"--tray"}})
        .setup(setup_app);
}

int app_main(shell::Backend& backend) {
    shell::AppBuilder builder;
    assemble(builder);
    // A failed set-up shows on the desktop too; the backend reports it on
    // standard error and ends with 101 as before.
    builder.setup_hook = [&backend, setup = std::move(builder.setup_hook)](shell::App& app) {
        Status st = setup(app);
        if (!st) announce(backend, st.error());
        return st;
    };

    std::optional<Result<std::shared_ptr<const context::AppContext>>> built;
    // built stays empty if the lambda never ran. The check below treats that like a context that
    // failed.
    Status thread = shell::run_on_joined_thread("halyx-context", kContextStack, [&] {
        built.emplace(context::build_context(context::embedded_assets()));
    });
    if (!thread) {
        report(thread.error());
        announce(backend, thread.error());
        return 101;
    }
    if (!built || !*built) {
        const std::string creation = "the generated application context failed during its creation";
        if (built) report((*built).error());
        report(creation);
        announce(backend, built ? (*built).error() : creation);
        return 101;
    }

    auto app = backend.build(std::move(builder), std::move(**built));
    if (!app) {
        report(std::string(kCouldNotStart) + ": " + app.error());
        announce(backend, app.error());
        return 101;
    }
    // Another instance already runs and was told of this launch, so this process ends with 0.
    if (*app == shell::Backend::Built::AnotherInstanceRuns) return 0;
    return backend.run();
}

}  // namespace halyx_desktop
