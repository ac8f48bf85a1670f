#include "cookie_reads.h"

#include "pump.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "stream/cookies.h"

namespace halyx_desktop::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Between reads that failed: a failure that comes at once (no main window)
// is not asked again in a busy loop.
constexpr auto kPause = std::chrono::milliseconds(200);

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

Result<std::vector<shell::Cookie>> read_cookies_when_answered(shell::App& app, const std::string& url,
                                                              std::chrono::milliseconds limit) {
    using Cookies = Result<std::vector<shell::Cookie>>;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Shared with the callback: a read still open at the deadline answers later.
        auto read = std::make_shared<std::optional<Cookies>>();
        app.cookies().cookies_for_url(url, [read](Cookies result) { *read = std::move(result); });
        if (!pump_until([&] { return read->has_value(); }, left_until(deadline)))
            return fail("the cookie store did not end a read");
        if (**read || Clock::now() >= deadline) return std::move(**read);
        pump_for(kPause);
    }
}

Result<std::string> read_session_when_answered(shell::App& app, const std::string& url,
                                               std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto header = stream::read_session(app, url);
        if (header || Clock::now() >= deadline) return header;
        std::this_thread::sleep_for(kPause);
    }
}

}  // namespace halyx_desktop::testing
