#include "preferences/alerts.h"

namespace halyx_desktop::preferences {

bool alerts_suppressed(const Preferences&, const Clock&) { return false; }

Status set_mute(shell::App&, std::uint64_t) { return fail("Sign in to change notification preferences"); }

void set_signed_in_account(shell::App&, const std::optional<std::string>&) {}

}  // namespace halyx_desktop::preferences
