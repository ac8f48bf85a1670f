#include "preferences/store.h"

namespace halyx_desktop::preferences {

Result<PreferencesMap> load_preferences(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return PreferencesMap{};
    return fail("preferences.json cannot be read yet");
}

Status validate_preferences(const Preferences&) { return success(); }

std::optional<std::string> signed_in_account(shell::App& app) {
    auto settings = app.state<Settings>();
    if (!settings) return std::nullopt;
    std::lock_guard lock(settings->accounts.mutex);
    return settings->accounts.value.account;
}

Preferences current_preferences(shell::App& app) {
    auto settings = app.state<Settings>();
    if (!settings) return {};
    std::lock_guard lock(settings->accounts.mutex);
    const auto& accounts = settings->accounts.value;
    if (!accounts.account) return {};
    auto it = accounts.preferences.find(*accounts.account);
    return it == accounts.preferences.end() ? Preferences{} : it->second;
}

std::filesystem::path temp_path(const std::filesystem::path& file) {
    auto p = file;
    return p.replace_extension("tmp");
}

Status update_account_preferences(shell::App&, const std::string&,
                                  const std::function<void(Preferences&)>&) {
    return fail("Could not save desktop preferences");
}

Status reset_zoom_preference(shell::App& app, const std::string& account) {
    return update_account_preferences(app, account, [](Preferences& p) { p.zoom = 1.0; });
}

}  // namespace halyx_desktop::preferences
