// The introduction window and its flow.
#pragma once

#include "core/result.h"
#include "shell/shell.h"
#include "service/records.h"

namespace halyx_desktop::onboarding {

// After a session check that found a user.
Status maybe_show_onboarding(shell::App& app, const service::User& user);
// After a session check that found no user.
void close_onboarding(shell::App& app);
Status open_onboarding_window(shell::App& app);
// The tray's "Getting started": runs as a task.
void open_introduction(shell::App& app);

}  // namespace halyx_desktop::onboarding
