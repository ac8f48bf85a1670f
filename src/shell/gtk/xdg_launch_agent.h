// Start at sign-in on Linux: an XDG autostart entry, a desktop entry named
// after the application's identifier in $XDG_CONFIG_HOME/autostart/ (by
// default ~/.config/autostart/) that starts the program file (App::program_file,
// the AppImage when it runs as one) with its arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

class XdgLaunchAgent final : public LaunchAgent {
public:
    // args: what the entry passes to the program ("--tray").
    XdgLaunchAgent(App& app, std::vector<std::string> args);

    // Registered while the entry exists, is neither hidden nor disabled, and
    // its TryExec, when it has one, names a program that is there.
    Result<bool> is_registered() override;
    Status register_agent() override;
    Status remove() override;

    // Where the entry lives, from the environment of the moment.
    Result<std::filesystem::path> entry_path() const;

private:
    App& app_;
    std::vector<std::string> args_;
};

// The Exec value of a desktop entry for this command line: the program is
// quoted, an argument only when it needs it, and "%" is doubled. The key
// file's own escapes (a backslash as "\\") come on top when it is written.
std::string desktop_exec(const std::vector<std::string>& command);

// The whole autostart entry that starts this command line at sign-in, shown
// (in the desktop's list of programs started at sign-in) with this name and icon;
// its TryExec is the program, so that the desktop skips it once that is gone.
std::string autostart_entry(const std::string& name, const std::string& icon, const std::vector<std::string>& command);

}  // namespace halyx_desktop::shell::gtk
