// The proxy for a request, as the system's settings name it. GLib's default
// proxy resolver follows the desktop's settings (GNOME, KDE, a PAC file) and
// the environment, like the web view does; this is the only place in src/net
// that reaches GLib, and it does so behind these two functions.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"

namespace halyx_desktop::net {

// libcurl's proxy for the resolver's answer (proxy URIs, best first):
// empty for a direct connection, else the first proxy libcurl can use.
Result<std::string> curl_proxy_from(const std::vector<std::string>& proxies);

// Asks the system for the proxy of this address, afresh at each call. A stop
// abandons the lookup.
Result<std::string> curl_proxy_for(const std::string& url, std::stop_token stop);

}  // namespace halyx_desktop::net
