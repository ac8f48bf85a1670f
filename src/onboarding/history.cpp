/*
 * Reads, encodes and writes the set of account ids that finished the introduction, through the
 * json_record schema for History and atomic_file's read and save.
 */
#include "onboarding/history.h"

namespace halyx_desktop::onboarding {

Result<std::set<std::string>> load_history(const std::filesystem::path& file) {
    auto text = atomic_file::read_whole(file);
    if (!text) return fail(text.error());
    // An empty inner optional means the file does not exist, which yields the empty set.
    if (!text->has_value()) return std::set<std::string>{};
    auto history = json_record::read<History>(**text);
    if (!history) return fail(history.error());
    // Only the set is returned; the History wrapper is dropped.
    return std::move(history->completed);
}

Result<std::string> encode_history(const std::set<std::string>& completed) {
    return json_record::write(History{completed});
}

atomic_file::SaveStatus save_history(const std::filesystem::path& file, std::string_view encoded) {
    // It names the accounts used on this computer: for the user alone.
    return atomic_file::atomic_save(file, encoded, atomic_file::Access::Private);
}

}  // namespace halyx_desktop::onboarding
