// The preferences store: "preferences.json" and its one save procedure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "preferences/settings.h"
#include "shell/shell.h"

namespace halyx_desktop::preferences {

// Reads "preferences.json" at start: a missing file is an empty map; every
// record is validated in ascending account order.
Result<PreferencesMap> load_preferences(const std::filesystem::path& file);

// The text of "preferences.json": compact, accounts in byte order, each record
// with all seven keys.
Result<std::string> serialize_preferences_map(const PreferencesMap& map);

// Reads one record in either form: missing fields take their defaults, keys
// that no field has are skipped, a repeated key or a wrong type fails.
Result<Preferences> read_preferences(std::string_view text);

// Appends the record as an object with all seven keys in order.
Status serialize_preferences(const Preferences& record, std::string& out);

// The field a member name stands for (zoom 0 ... autoUpdates 6), none for other names.
std::optional<std::size_t> preferences_field(std::string_view name);

Status validate_preferences(const Preferences& record);

// Copies of the signed-in account and its record (the default record when
// signed out or without a record).
std::optional<std::string> signed_in_account(shell::App& app);
Preferences current_preferences(shell::App& app);

// The temporary sibling of a file: "preferences.json" gives "preferences.tmp".
std::filesystem::path temp_path(const std::filesystem::path& file);

// The one save procedure of a per-account change. The accounts lock is held
// from the account check through writing, renaming and replacing the map;
// the change runs under it and must take no other lock.
Status update_account_preferences(shell::App& app, const std::string& expected_account,
                                  const std::function<void(Preferences&)>& change);

Status reset_zoom_preference(shell::App& app, const std::string& account);

}  // namespace halyx_desktop::preferences
