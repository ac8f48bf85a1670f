#include "stream/cookies.h"

namespace halyx_desktop::stream {

Result<std::string> read_session(shell::App&, const std::string&) {
    return fail("Could not read the session");
}

}  // namespace halyx_desktop::stream
