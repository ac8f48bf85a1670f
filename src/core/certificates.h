// Certificates compiled into the program.
#pragma once

#include <string_view>

namespace halyx_desktop {

// The public root certificates (PEM), from the build machine's CA bundle.
std::string_view embedded_ca_bundle();

// Extra PEM certificates a development or test build trusts for the service
// host (HALYX_DEV_CA_FILE); empty in release builds.
std::string_view embedded_dev_certificates();

}  // namespace halyx_desktop
