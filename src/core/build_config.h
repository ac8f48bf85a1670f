// Values fixed when the program is built.
#pragma once

namespace halyx_desktop::build {

// The service origin, from the CMake cache variable HALYX_DESKTOP_URL. Each
// executable links its own definition.
extern const char* const kServiceUrl;

}  // namespace halyx_desktop::build
