#include "onboarding/history.h"

namespace halyx_desktop::onboarding {

Result<std::set<std::string>> load_history(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::set<std::string>{};
    return fail("onboarding.json cannot be read yet");
}

}  // namespace halyx_desktop::onboarding
