// The preferences store: "preferences.json" and its one save procedure.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "preferences/settings.h"

namespace halyx_desktop::preferences {

// Reads "preferences.json": a missing file is an empty map.
Result<PreferencesMap> load_preferences(const std::filesystem::path& file);

}  // namespace halyx_desktop::preferences
