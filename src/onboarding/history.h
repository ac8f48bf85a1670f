// "onboarding.json": the accounts that finished the introduction, as the
// record `History` with the key `completed`.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "core/json_record.h"
#include "core/result.h"

namespace halyx_desktop::onboarding {

struct History {
    std::set<std::string> completed;
};

// Reads the completed accounts; a missing file is the empty set. Repeated
// ids collapse; every other fault is the reader's or the file system's text.
Result<std::set<std::string>> load_history(const std::filesystem::path& file);

// {"completed":[...]}, compact, ids in ascending byte order.
Result<std::string> encode_history(const std::set<std::string>& completed);

// Writes an encoding whole to "onboarding.tmp" beside the file, then renames
// it over the file; the failed step tells a write from a rename.
atomic_file::SaveStatus save_history(const std::filesystem::path& file, std::string_view encoded);

}  // namespace halyx_desktop::onboarding

template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::onboarding::History> {
    using H = halyx_desktop::onboarding::History;
    static constexpr std::string_view name = "History";
    static constexpr auto fields = std::tuple{field("completed", &H::completed)};
};
