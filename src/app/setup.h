// The set-up step, run once on the main thread when the event loop is ready.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "core/url.h"
#include "shell/shell.h"

namespace halyx_desktop {

// The compiled-in service origin, parsed: the address later steps join paths
// onto, and its origin for the main window's navigation rule.
struct ServiceOrigin {
    url::Url address;
    url::Origin origin;
};

// Checks that the text is an HTTPS origin (no user, password, query or
// fragment; the root path).
Result<ServiceOrigin> parse_service_origin(const std::string& text);

// Checks that the update feed's address is HTTPS (without user or password)
// on the service's host.
Status check_update_feed(const std::string& text, const ServiceOrigin& service);

// True when any argument, the program's own path included, is exactly "--tray".
bool started_from_tray(const std::vector<std::string>& args);

Status setup_app(shell::App& app);

}  // namespace halyx_desktop
