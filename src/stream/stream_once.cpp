#include "stream/stream_once.h"

#include <optional>
#include <string>
#include <vector>

#include "desktop/tray.h"
#include "onboarding/flow.h"
#include "preferences/settings.h"
#include "stream/blocking.h"
#include "stream/cookies.h"
#include "stream/framer.h"
#include "service/records.h"

namespace halyx_desktop::stream {

namespace {

constexpr const char* kSignIn = "Sign in to receive notifications";
constexpr const char* kSessionChanged = "Session changed — reconnecting";
constexpr const char* kOffline = "Offline — reconnecting";
constexpr const char* kUnavailable = "Notification service unavailable — retrying";
constexpr const char* kInterrupted = "Connection interrupted — reconnecting";
constexpr std::string_view kEventStream = "text/event-stream";

bool visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}

// A cookie reading that must still equal the attempt's header.
Status check_unchanged(shell::App& app, const std::string& url, const std::string& expected,
                       std::stop_token stop) {
    auto now = read_session(app, url, stop);
    if (!now) return fail(now.error());
    if (*now != expected) return fail(kSessionChanged);
    return success();
}

// Publishes the batch's audience and unread count; only a changed count
// redraws the tray.
void publish(shell::App& app, const service::Batch& batch) {
    auto settings = app.state<preferences::Settings>();
    if (!settings) return;
    {
        std::lock_guard lock(settings->audience.mutex);
        settings->audience.value = batch.audience;
    }
    std::optional<std::uint64_t> before;
    {
        std::lock_guard lock(settings->unread.mutex);
        before = settings->unread.value;
    }
    {
        std::lock_guard lock(settings->unread.mutex);
        settings->unread.value = batch.unreadCount;
    }
    if (before != batch.unreadCount) refresh_tray(app);
}

}  // namespace

Status stream_once(shell::App& app, net::HttpClient& client, const url::Url& stream_endpoint,
                   delivery::Delivered& history, const std::filesystem::path& history_path, std::stop_token stop) {
    const std::string& endpoint = stream_endpoint.text;

    // 1. The session cookie.
    auto first = read_session(app, endpoint, stop);
    if (!first) return fail(first.error());
    if (first->empty()) {
        onboarding::close_onboarding(app);
        return fail(kSignIn);
    }
    std::string cookie_header = std::move(*first);

    // 2. The session check's address.
    auto session_url = url::join(stream_endpoint, "/api/auth/get-session");
    if (!session_url) return fail("Invalid session URL");

    // 3. The session check; its status is not looked at, the body decides.
    // Its body is bounded: a longer one fails to be read (step 6).
    net::RequestOptions bounded;
    bounded.max_body = kSessionAnswerLimit;
    auto check = client.get(session_url->text, {{"Cookie", cookie_header}}, stop, bounded);
    if (!check) return fail(kOffline);
    auto check_head = (*check)->head();
    if (!check_head) return fail(kOffline);

    // 4. The session must not have changed while the check was under way.
    if (Status st = check_unchanged(app, endpoint, cookie_header, stop); !st) return st;

    // 5. Renewal values.
    std::vector<std::string> renewals;
    for (auto& value : check_head->all("Set-Cookie"))
        if (visible_ascii_or_tab(value)) renewals.push_back(std::move(value));

    // 6, 7. The body and the user in it.
    auto body = (*check)->read_all();
    if (!body) return fail("Cannot read Halyx session");
    check->reset();
    std::optional<service::User> user;
    if (auto session = service::read_session_answer(*body)) user = std::move(session->user);

    // 8. Renewal.
    if (!renewals.empty()) {
        if (stream_endpoint.host.empty()) return fail("Invalid Halyx host");
        auto outcome = run_blocking<Status>(
            app,
            [&app, renewals, host = stream_endpoint.host] {
                return store_renewed_session_cookies(app, renewals, host);
            },
            stop);
        if (outcome.stopped) return fail("abandoned");
        if (!outcome.value) return fail("Cannot renew Halyx session");
        if (!*outcome.value) return *outcome.value;
        auto renewed = read_session(app, endpoint, stop);
        if (!renewed) return fail(renewed.error());
        if (renewed->empty()) return fail(kSignIn);
        cookie_header = std::move(*renewed);
    }

    // 9. Once more, against the header the attempt now uses.
    if (Status st = check_unchanged(app, endpoint, cookie_header, stop); !st) return st;

    // 10, 11. The signed-in user goes to the introduction logic.
    if (!user) {
        onboarding::close_onboarding(app);
        return fail(kSignIn);
    }
    if (Status st = onboarding::maybe_show_onboarding(app, *user); !st) return st;

    // 12. The stream.
    auto stream = client.get(endpoint, {{"Cookie", cookie_header}, {"Accept", std::string(kEventStream)}}, stop);
    if (!stream) return fail(kOffline);
    auto head = (*stream)->head();
    if (!head) return fail(kOffline);

    // 13. Judging the answer.
    if (head->status == 403) return fail("Your account needs attention — open Halyx");
    if (head->status == 401) {
        onboarding::close_onboarding(app);
        return fail(kSignIn);
    }
    if (head->status < 200 || head->status > 299) return fail(kUnavailable);
    auto content_type = head->header("Content-Type");
    if (!content_type || !visible_ascii_or_tab(*content_type) || content_type->size() < kEventStream.size() ||
        content_type->compare(0, kEventStream.size(), kEventStream) != 0)
        return fail(kUnavailable);

    // 14. Connected.
    set_connection_status(app, "Notifications connected");
    // The service answers again: a main window left on a failed load shows
    // its page now, without waiting for the user.
    (void)app.windows().reload_failed("main");

    EventFramer framer;
    for (;;) {
        auto chunk = (*stream)->next_chunk();
        if (!chunk) return fail(kInterrupted);
        if (!*chunk) return success();  // the service ended the stream
        auto batches = framer.push(**chunk);
        if (!batches) return fail(batches.error());
        for (const auto& batch : *batches) {
            if (Status st = check_unchanged(app, endpoint, cookie_header, stop); !st) return st;
            publish(app, batch);
            if (Status st = delivery::deliver_batch(app, batch, cookie_header, stream_endpoint, history, history_path, stop);
                !st)
                return st;
        }
    }
}

}  // namespace halyx_desktop::stream
