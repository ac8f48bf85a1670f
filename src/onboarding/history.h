// "onboarding.json": the accounts that finished the introduction.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "core/result.h"

namespace halyx_desktop::onboarding {

// Reads the completed accounts; a missing file is the empty set.
Result<std::set<std::string>> load_history(const std::filesystem::path& file);

}  // namespace halyx_desktop::onboarding
