/*
 * Loads, validates and encodes the per-account preferences map, and changes one account's record.
 * The map lives in Settings.accounts together with the signed-in account, under one mutex.
 * update_account_preferences holds that mutex across the account check, the change, validation,
 * encoding, the atomic save and the swap in memory, so writers cannot interleave and memory
 * changes only after the file does.
 */
#include "preferences/store.h"

#include <cmath>

#include "core/atomic_file.h"
#include "core/json_record.h"

namespace halyx_desktop::preferences {

namespace {

// User-facing texts, returned as the error of a failed Status.
constexpr const char* kTextSizeRange = "Text size must be between 25% and 500%";
constexpr const char* kQuietHoursRange = "Choose different valid start and end times for quiet hours";
constexpr const char* kAccountChanged = "Your account changed. Reopen desktop settings.";
constexpr const char* kCouldNotSave = "Could not save desktop preferences";

}  // namespace

Result<PreferencesMap> load_preferences(const std::filesystem::path& file) {
    auto text = atomic_file::read_whole(file);
    if (!text) return fail(text.error());
    // A missing file is an empty map, not an error.
    if (!text->has_value()) return PreferencesMap{};
    auto map = json_record::read<PreferencesMap>(**text);
    if (!map) return fail(map.error());
    for (const auto& [account, record] : *map) {
        // A single invalid record fails the whole load.
        if (Status st = validate_preferences(record); !st) return fail(st.error());
    }
    return map;
}

Result<std::string> serialize_preferences_map(const PreferencesMap& map) { return json_record::write(map); }

Result<Preferences> read_preferences(std::string_view text) { return json_record::read<Preferences>(text); }

Status serialize_preferences(const Preferences& record, std::string& out) {
    return json_record::write_value(out, record);
}

std::optional<std::size_t> preferences_field(std::string_view name) {
    return json_record::field_index<Preferences>(name);
}

Status validate_preferences(const Preferences& record) {
    // isfinite comes first because NaN fails every comparison and would pass both range checks.
    if (!std::isfinite(record.zoom) || record.zoom < 0.25 || record.zoom > 5.0) return fail(kTextSizeRange);
    // 1439 is 23:59. Equal start and end are refused only while quiet hours are enabled.
    if (record.quietStart > 1439 || record.quietEnd > 1439 ||
        (record.quietEnabled && record.quietStart == record.quietEnd))
        return fail(kQuietHoursRange);
    return success();
}

std::optional<std::string> signed_in_account(shell::App& app) {
    auto settings = app.state<Settings>();
    if (!settings) return std::nullopt;
    std::lock_guard lock(settings->accounts.mutex);
    // The optional is copied out under the lock, so callers never hold it.
    return settings->accounts.value.account;
}

Preferences current_preferences(shell::App& app) {
    auto settings = app.state<Settings>();
    // The default record comes back when there is no Settings state, no signed-in account or no
    // stored record for that account.
    if (!settings) return {};
    std::lock_guard lock(settings->accounts.mutex);
    const auto& accounts = settings->accounts.value;
    if (!accounts.account) return {};
    auto it = accounts.preferences.find(*accounts.account);
    return it == accounts.preferences.end() ? Preferences{} : it->second;
}

std::filesystem::path temp_path(const std::filesystem::path& file) { return atomic_file::temp_path(file); }

Status update_account_preferences(shell::App& app, const std::string& expected_account,
                                  const std::function<void(Preferences&)>& change) {
    auto settings = app.state<Settings>();
    if (!settings) return fail(kAccountChanged);
    // 1. Held until the map is replaced, on every path.
    std::lock_guard lock(settings->accounts.mutex);
    auto& accounts = settings->accounts.value;
    // 2.
    if (!accounts.account || *accounts.account != expected_account) return fail(kAccountChanged);
    // 3-5. A first change starts from the default record.
    PreferencesMap copy = accounts.preferences;
    // operator[] inserts a default record into the copy for an account that has none yet.
    Preferences& record = copy[expected_account];
    change(record);
    // 6. The other records were valid when they were loaded or saved.
    if (Status st = validate_preferences(record); !st) return st;
    // 7, 8. The encoder's own text: only a value that cannot be written
    // (an account id that is not UTF-8) fails here.
    auto text = serialize_preferences_map(copy);
    if (!text) return fail(text.error());
    // On a failed save the copy is dropped, so memory keeps the record that is still in the file.
    if (!atomic_file::atomic_save(settings->path, *text)) return fail(kCouldNotSave);
    // 9. Memory follows the file only after the rename.
    accounts.preferences = std::move(copy);
    return success();
}

Status reset_zoom_preference(shell::App& app, const std::string& account) {
    // Zoom is reset through the same path, so it fails with the account-changed text if that
    // account is no longer signed in.
    return update_account_preferences(app, account, [](Preferences& p) { p.zoom = 1.0; });
}

}  // namespace halyx_desktop::preferences
