#include "notifications/notification.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "context/context.h"
#include "desktop/records.h"
#include "desktop/tray.h"
#include "onboarding/forward.h"
#include "preferences/settings.h"
#include "stream/cookies.h"

namespace halyx_desktop::notifications {

namespace {

std::atomic<std::size_t> g_running{0};

// The thread facility's usual default, fixed here rather than taken from the
// process's stack limit: a notification thread only waits, but it may wait
// for as long as the application runs.
constexpr std::size_t kNotificationStack = 2 * 1024 * 1024;

// Paths are bytes on Linux; the notification service takes UTF-8 text.
std::string lossy_utf8(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && len > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
            std::uint32_t cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
            static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (valid) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Set-up registers the application before anything is posted. Should a
// notification come first, the application's own identifier stands in; the
// notifier refuses a second registration, so racing threads set it once.
bool ensure_notifying_application(shell::App& app) {
    auto& notifier = app.notifier();
    if (!notifier.notifying_application_set())
        (void)notifier.set_notifying_application(app.context().config.identifier);
    return notifier.notifying_application_set();
}

}  // namespace

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

Result<std::string> random_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("no random bytes for a notification identifier: ") +
                        std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return format_uuid_v4(bytes);
}

Status spawn_notification_thread(shell::App& app, const std::string& title,
                                 const std::string& body, std::optional<NotificationTarget> target) {
    NotificationJob job{&app, title, body, std::move(target)};
    ++g_running;
    Status started = shell::spawn_detached_thread(
        "halyx-notification", kNotificationStack, [job = std::move(job)]() mutable {
            show_native_notification(std::move(job));
            --g_running;
        });
    if (!started) {
        --g_running;
        return fail("Could not start desktop notification");
    }
    return success();
}

void show_native_notification(NotificationJob job) {
    shell::App& app = *job.app;

    std::string icon_path;
    if (auto icon = app.state<NotificationIcon>()) icon_path = lossy_utf8(icon->path.string());

    if (!ensure_notifying_application(app)) {
        set_connection_status(app, "macOS could not display a notification");
        return;
    }

    auto id = random_uuid_v4();
    if (!id) {
        std::fprintf(stderr, "halyx-desktop: %s\n", id.error().c_str());
        return;
    }
    shell::NativeNotification request{*id, job.title, job.body, icon_path};

    // The backend answers at most once, from any thread; a backend that drops
    // the callback unanswered breaks the promise, which counts as no answer.
    auto answer = std::make_shared<std::promise<shell::NotificationAnswer>>();
    auto answered = answer->get_future();
    auto once = std::make_shared<std::once_flag>();
    Status posted = app.notifier().post(request, [answer, once](shell::NotificationAnswer a) {
        std::call_once(*once, [&] { answer->set_value(a); });
    });
    answer.reset();
    if (!posted) return;

    shell::NotificationAnswer result;
    try {
        result = answered.get();
    } catch (const std::future_error&) {
        return;
    }
    if (result != shell::NotificationAnswer::Clicked) return;

    app.runtime().spawn([&app, target = std::move(job.target)](std::stop_token stop) {
        follow_notification_click(app, target, stop);
    });
}

std::size_t notification_threads_running() { return g_running; }

void follow_notification_click(shell::App& app, const std::optional<NotificationTarget>& target,
                               std::stop_token stop) {
    auto open_target = [&] {
        if (!target) return;
        if (!app.windows().exists("main")) return;
        auto settings = app.state<preferences::Settings>();
        if (!settings) return;
        {
            // Another account, or a sign-out, since the notification arrived.
            std::lock_guard lock(settings->audience.mutex);
            if (settings->audience.value != target->audience) return;
        }
        // A renewed or different session must not open the old session's link.
        auto cookie = stream::read_session(app, target->url, stop);
        if (!cookie || *cookie != target->cookie) return;
        (void)app.windows().navigate("main", target->url);
    };
    open_target();
    // Stop is only requested while the application ends: nothing comes forward then.
    if (stop.stop_requested()) return;
    onboarding::bring_app_forward(app);
}

}  // namespace halyx_desktop::notifications
