// The stand-in service's sessions file: a restart keeps every sign-in, the
// file is its owner's alone, and a damaged file is reported, not trusted.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "standin/standin.h"
#include "support/files.h"

namespace fs = std::filesystem;
using halyx_desktop::testing::file_mode;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;

namespace {

// Each test gets its own certificate and state directories, with the sessions file inside the
// state directory.
class StandInSessions : public ::testing::Test {
protected:
    // A stand-in that keeps its sessions in the test's file; the warning it gave.
    std::string start(halyx_standin::StandIn& service) {
        // The sessions file must be named before the service starts; the returned warning is
        // non-empty only when the file could not be used.
        std::string warning = service.keep_sessions_in(file);
        EXPECT_EQ(service.start(certs.path()), "");
        return warning;
    }

    // A new client for each request, trusting the service's own trust file.
    static std::unique_ptr<httplib::SSLClient> client(halyx_standin::StandIn& service) {
        auto c = std::make_unique<httplib::SSLClient>("localhost", service.port());
        c->set_ca_cert_path(service.trust_file().c_str());
        return c;
    }

    // The session cookie that signing in through the form sets.
    static std::string sign_in_with_form(halyx_standin::StandIn& service, const std::string& name) {
        auto res = client(service)->Post("/sign-in", "name=" + name, "application/x-www-form-urlencoded");
        if (!res) return {};
        const auto set = res->get_header_value("Set-Cookie");
        // Keeps the "name=value" part before the first ';'. It is empty when there is no answer or
        // no Set-Cookie header.
        return set.substr(0, set.find(';'));
    }

    // The name of the signed-in user, or empty when the session is refused.
    static std::string session_user(halyx_standin::StandIn& service, const std::string& cookie) {
        auto res = client(service)->Get("/api/auth/get-session", {{"Cookie", cookie}});
        // "<no answer>" keeps a failed request apart from a null session body, which gives "".
        if (!res || res->status != 200) return "<no answer>";
        const auto body = nlohmann::json::parse(res->body);
        return body.is_null() ? "" : body["user"]["name"].get<std::string>();
    }

    TempDir certs;
    TempDir state;
    fs::path file = state / "sessions.json";
};

TEST_F(StandInSessions, ARestartKeepsEverySignInUntilSignOut) {
    std::string ann, bo;
    {
        halyx_standin::StandIn service;
        EXPECT_EQ(start(service), "");
        ann = sign_in_with_form(service, "Ann");
        // The second session is made without the form, so the token is prefixed with the cookie's
        // name by hand.
        bo = "__Secure-better-auth.session_token=" + service.sign_in({"acct-bo", "Bo"});
        ASSERT_NE(ann, "");
        // The file is written by the first sign-in and must be readable by its owner only.
        EXPECT_EQ(file_mode(file), 0600u);
        // No temporary file is left behind.
        EXPECT_FALSE(fs::exists(state / "sessions.json.tmp"));
    }
    {
        halyx_standin::StandIn service;
        EXPECT_EQ(start(service), "");
        EXPECT_EQ(session_user(service, ann), "Ann");
        EXPECT_EQ(session_user(service, bo), "Bo");
        ASSERT_TRUE(client(service)->Post("/sign-out", httplib::Headers{{"Cookie", ann}}, "", "text/plain"));
        // Signing out is saved as well: the third service still refuses this cookie but keeps the
        // other session.
        EXPECT_EQ(session_user(service, ann), "");
    }
    halyx_standin::StandIn service;
    EXPECT_EQ(start(service), "");
    EXPECT_EQ(session_user(service, ann), "");
    EXPECT_EQ(session_user(service, bo), "Bo");
    EXPECT_EQ(file_mode(file), 0600u);
}

TEST_F(StandInSessions, ADamagedFileIsReportedAndReplacedByTheNextSignIn) {
    // Empty, cut-off JSON, not an object, no sessions, an account name that is not a string, and a
    // session of an unknown account.
    const std::string damaged[] = {
        "",
        "{\"accounts\":{\"acct-ann\":\"Ann\"},\"sessions\":{\"t1\":\"acct-ann\"",
        "[]",
        R"({"accounts":{"acct-ann":"Ann"}})",
        R"({"accounts":{"acct-ann":1},"sessions":{}})",
        R"({"accounts":{"acct-ann":"Ann"},"sessions":{"t1":"acct-bo"}})",
    };
    for (const auto& text : damaged) {
        write_text(file, text);
        // Made readable by group and others (0644), so the 0600 check below shows that the rewrite
        // resets the mode.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        halyx_standin::StandIn service;
        const auto warning = start(service);
        EXPECT_NE(warning.find(file.string()), std::string::npos) << text << ": " << warning;
        // Token t1 appears in several damaged texts and must never be honoured.
        EXPECT_EQ(session_user(service, "__Secure-better-auth.session_token=t1"), "") << text;
        // Left as it was until a session changes.
        EXPECT_EQ(read_text(file), text);

        const auto cookie = sign_in_with_form(service, "Ann");
        service.stop();
        EXPECT_EQ(file_mode(file), 0600u) << text;
        halyx_standin::StandIn again;
        // The file rewritten by the sign-in loads without a warning and holds the new session.
        EXPECT_EQ(start(again), "") << text;
        EXPECT_EQ(session_user(again, cookie), "Ann") << text;
    }
}

}  // namespace
