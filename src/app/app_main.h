// The program's entry once the runtime has started.
#pragma once

#include <string>
#include <vector>

#include "shell/builder.h"

namespace halyx_desktop {

// Assembles the application, builds the context on its own thread, builds
// the application with the backend and runs it. Returns the exit status.
int app_main(shell::Backend& backend);

// Fills the builder with the application's items, in their order.
void assemble(shell::AppBuilder& builder);

// The single-instance callback: a later launch brings this one forward, with
// the launch's activation token.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd, const std::string& activation_token);

}  // namespace halyx_desktop
