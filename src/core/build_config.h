// Values fixed when the program is built.
#pragma once

namespace halyx_desktop::build {

// The service origin, from the CMake cache variable HALYX_DESKTOP_URL. Each
// executable links its own definition.
extern const char* const kServiceUrl;

// The update feed's address, from HALYX_UPDATE_FEED_URL (by default the service
// origin with the path "/desktop/updates/latest.json"); set-up checks that it
// is HTTPS on the service host.
extern const char* const kUpdateFeedUrl;

}  // namespace halyx_desktop::build
