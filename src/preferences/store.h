// The preferences store: "preferences.json" and its one save procedure.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "preferences/settings.h"
#include "shell/shell.h"

namespace halyx_desktop::preferences {

// Reads "preferences.json" at start: a missing file is an empty map; every
// record is validated in ascending account order.
Result<PreferencesMap> load_preferences(const std::filesystem::path& file);

Status validate_preferences(const Preferences& record);

// Copies of the signed-in account and its record (the default record when
// signed out or without a record).
std::optional<std::string> signed_in_account(shell::App& app);
Preferences current_preferences(shell::App& app);

// The temporary sibling of a file: "preferences.json" gives "preferences.tmp".
std::filesystem::path temp_path(const std::filesystem::path& file);

// The one save procedure of a per-account change.
Status update_account_preferences(shell::App& app, const std::string& expected_account,
                                  const std::function<void(Preferences&)>& change);

Status reset_zoom_preference(shell::App& app, const std::string& account);

}  // namespace halyx_desktop::preferences
