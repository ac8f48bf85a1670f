// Mute, quiet hours and the signed-in account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "preferences/preferences.h"
#include "shell/shell.h"

namespace halyx_desktop::preferences {

// True while alerts are muted or inside the quiet hours, on the wall clock.
bool alerts_suppressed(const Preferences& record, const Clock& clock);

// Mutes the signed-in account for that many seconds from now; 0 ends a mute.
Status set_mute(shell::App& app, std::uint64_t seconds);

void set_signed_in_account(shell::App& app, const std::optional<std::string>& account);

}  // namespace halyx_desktop::preferences
