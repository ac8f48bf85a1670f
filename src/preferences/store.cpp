#include "preferences/store.h"

namespace halyx_desktop::preferences {

Result<PreferencesMap> load_preferences(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return PreferencesMap{};
    return fail("preferences.json cannot be read yet");
}

}  // namespace halyx_desktop::preferences
