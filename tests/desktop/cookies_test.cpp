// The session cookie bridge against the main window's real WebKit cookie store.
#include <gtest/gtest.h>

#include "cookie_reads.h"

#include <chrono>
#include <thread>

#include "context/context.h"
#include "shell/gtk/gtk_app.h"
#include "stream/cookies.h"

using namespace halyx_desktop;
using halyx_desktop::testing::read_session_when_answered;

// Everything runs on a thread started from setup and left detached, since the stream's session
// reads are made off the main thread while the application's loop runs; that thread ends the loop
// itself with app.exit.
TEST(GtkCookies, RenewedSessionCookiesAreReadBackForTheService) {
    char arg0[] = "halyx-desktop";
    char* argv[] = {arg0, nullptr};
    shell::gtk::GtkBackend backend(1, argv);
    std::string before_window, with_cookies, other_host;
    Status renewed = success();
    shell::AppBuilder builder;
    builder.setup([&](shell::App& app) -> Status {
        std::thread([&] {
            // Before any window is built the read fails and its error text is kept; an answered
            // read is marked with "header:" so the two outcomes cannot be taken for each other.
            auto before = stream::read_session(app, "https://halyx.test/");
            before_window = before ? "header:" + *before : before.error();
            shell::WindowSpec spec;
            spec.label = "main";
            spec.url = "about:blank";
            spec.visible = false;
            // Without the main window nothing further can be read; exit code 3 makes run() differ
            // from the expected 0.
            if (Status st = app.windows().build(spec); !st) {
                app.exit(3);
                return;
            }
            renewed = stream::store_renewed_session_cookies(
                app,
                {"__Secure-better-auth.session_token=abc; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=3600",
                 "better-auth.session_token=plain; Path=/", "theme=dark; Path=/"},
                "halyx.test");
            // The store is not awaited by the renewal: read until both arrived.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
            // Each read may itself wait up to 90 seconds to be answered; this loop reads again
            // until both tokens show or its own 90 seconds pass, keeping the last header or error
            // text for the check.
            for (;;) {
                auto header = read_session_when_answered(
                    app, "https://halyx.test/api/v1/notifications/desktop-stream");
                with_cookies = header ? *header : header.error();
                if (with_cookies.find("plain") != std::string::npos && with_cookies.find("abc") != std::string::npos)
                    break;
                if (std::chrono::steady_clock::now() > until) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // A host with no stored cookies is answered with an empty header, kept as "header:".
            auto other = read_session_when_answered(app, "https://other.test/");
            other_host = other ? "header:" + *other : other.error();
            app.exit(0);
        }).detach();
        return success();
    });
    ASSERT_TRUE(backend.build(std::move(builder), *context::build_context({})).ok());
    EXPECT_EQ(backend.run(), 0);
    EXPECT_EQ(before_window, "Cannot read Halyx session");
    EXPECT_TRUE(renewed.ok());
    EXPECT_EQ(with_cookies, "__Secure-better-auth.session_token=abc; better-auth.session_token=plain");
    EXPECT_EQ(other_host, "header:");
}
