// The introduction state. Lock order: completed before active; every other
// lock here is taken alone.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "preferences/settings.h"
#include "service/records.h"

namespace halyx_desktop::onboarding {

using preferences::Locked;

struct Onboarding {
    Onboarding(std::filesystem::path data_dir, std::set<std::string> completed_accounts)
        : dir(std::move(data_dir)), completed(std::move(completed_accounts)) {}

    const std::filesystem::path dir;
    Locked<std::set<std::string>> completed;
    Locked<std::optional<service::User>> session_user;
    Locked<bool> active{false};
};

}  // namespace halyx_desktop::onboarding
