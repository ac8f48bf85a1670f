// The command dispatcher of the local pages and the checks that keep each
// command to the page of its own window.
#pragma once

#include "core/result.h"
#include "preferences/preferences.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace halyx_desktop {

// Takes the calls of the application's seven page commands (names compared
// byte for byte) and answers each exactly once: save_desktop_settings and
// desktop_action on a task of their own, the others before it returns. False,
// with the call untouched, for any other name.
bool invoke_handler(shell::App& app, shell::PageCall& call);

namespace commands {

// The caller is the window "settings" showing a local page. Asks for the URL
// only once the label is right.
Status require_settings_window(const shell::PageCaller& caller);

// The caller is the window "onboarding" showing a local page. Asks for the URL
// first, whatever the label.
Status require_onboarding_window(const shell::PageCaller& caller);

// A Preferences record argument, read with the record's own reader; its
// failure becomes the bridge's text for that argument.
Result<preferences::Preferences> arg_preferences(const shell::PageCall& call, const char* key);

}  // namespace commands

}  // namespace halyx_desktop
