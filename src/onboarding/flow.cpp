#include "onboarding/flow.h"

namespace halyx_desktop::onboarding {

Status maybe_show_onboarding(shell::App&, const stream::User&) { return success(); }
void close_onboarding(shell::App&) {}
Status open_onboarding_window(shell::App&) { return fail("Sign in to Halyx to open the introduction"); }
void open_introduction(shell::App&) {}

}  // namespace halyx_desktop::onboarding
