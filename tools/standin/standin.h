// A local stand-in for the Halyx service: HTTPS on a loopback port, a
// sign-in page, the session check, the notification stream as server-sent
// events, portal pages that record the requests they get, and an update feed. Used by the
// tests in-process and by the halyx-standin program for development.
//
// Session cookie values are never printed. They are written only to the
// sessions file, when one is kept (keep_sessions_in), which only its owner
// can read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}

namespace halyx_standin {

inline constexpr const char* kSessionCookie = "__Secure-better-auth.session_token";

// The version the feed announces until a test publishes one: the program's
// own, from the build.
extern const char* const kRunningVersion;

struct Account {
    std::string id;
    std::string name;
};

// A request that reached a page under /portal/.
struct PortalVisit {
    std::string path;
    std::string account;  // the signed-in account's id, empty without a valid session cookie
};

// How the next stream requests are answered instead of streaming events.
struct StreamAnswer {
    int status = 200;
    std::string content_type = "text/event-stream";
    std::string body;
};

// What the next session checks answer instead of the session.
struct SessionAnswer {
    SessionAnswer(int status = 200, std::string body = {}, std::string location = {}, bool never = false)
        : status(status), body(std::move(body)), location(std::move(location)), never(never) {}

    int status;
    std::string body;
    // With a 3xx status: where the answer redirects to (a Location header).
    std::string location;
    // Never answers: the request waits until the stand-in stops or the
    // answer is changed.
    bool never;
    // How the body goes out: with its length; in chunks without a length; or
    // in chunks again and again without end (a client that never hangs up
    // gets kEndlessBodyBytes of it).
    enum class Sent { WithLength, Chunked, Endless };
    Sent sent = Sent::WithLength;
    static constexpr std::size_t kEndlessBodyBytes = 64 * 1024 * 1024;
};

class StandIn {
public:
    StandIn();
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Generates or reuses the certificates in cert_dir and listens on
    // 127.0.0.1 (port 0: any free port). Returns an error text or empty.
    std::string start(const std::filesystem::path& cert_dir, int port = 0);
    // Before start: print one line per request (method, path, status; never
    // a header) to standard output.
    void log_requests() { log_ = true; }
    // GET /sign-in signs this name in at once, without the form; an empty
    // name shows the form again.
    void sign_in_on_visit(std::string name);
    // Keeps the accounts and sessions in this file (created 0600) from now
    // on, so that a stand-in started later with the same file keeps every
    // sign-in, as a real service does. Reads what the file holds. Returns a
    // warning, or empty: a damaged file is left as it is until the next
    // change of a session replaces it, and the stand-in starts without sessions.
    std::string keep_sessions_in(std::filesystem::path file);
    void stop();

    int port() const { return port_; }
    std::string origin() const;  // "https://localhost:<port>/"
    std::filesystem::path trust_file() const;

    // ---- sessions ---------------------------------------------------------
    // Signs an account in and returns the session token (the cookie's value).
    std::string sign_in(const Account& account);
    // Every session token handed out so far, renewals included.
    std::vector<std::string> session_tokens();
    void sign_out_everyone();
    // The next session check with a valid cookie hands out a new token.
    void renew_next_check();
    // Raw Set-Cookie values added to the next session check's answer.
    void add_set_cookies_to_next_check(std::vector<std::string> values);
    void answer_session_checks_with(std::optional<SessionAnswer> answer);

    // ---- the stream -------------------------------------------------------
    void answer_streams_with(std::optional<StreamAnswer> answer);
    // Bytes to send on every open stream (and on streams opened later, until sent).
    void send(const std::string& bytes);
    // Bytes for the next stream that opens, whatever is open now.
    void send_to_next_stream(const std::string& bytes);
    // One event holding the batch JSON as its data line.
    void send_batch(const std::string& batch_json);
    // Ends every open stream normally.
    void end_streams();
    // Breaks every open stream off once what was sent has gone out: the
    // connection closes without the end of the chunked body.
    void drop_streams();
    bool wait_for_open_streams(std::size_t count, std::chrono::milliseconds timeout);
    std::size_t open_streams();
    // Every stream's start ("opened") and end ("closed": ended, broken off,
    // or found gone when writing), in the order the stand-in saw them.
    std::vector<std::string> stream_events();
    // How long an idle stream waits before it sends a keep-alive comment
    // (15 seconds unless set); a client that went away is only noticed when
    // writing.
    void keep_alive_every(std::chrono::milliseconds interval);
    int stream_requests();
    int session_checks();
    // For each session check, the account its cookie was signed in with
    // (empty without a valid session cookie).
    std::vector<std::string> session_check_accounts();
    // The header names of the last session check, in order.
    std::vector<std::string> last_session_check_headers();

    std::vector<PortalVisit> portal_visits();
    // Every request so far, as its method and path ("GET /sign-in").
    std::vector<std::string> requests();
    // Every request is answered with this HTTP status and a short page, as
    // a proxy in front of a service that is down answers; none: as usual.
    void answer_everything_with(std::optional<int> status);

    // ---- updates ----------------------------------------------------------
    // Serves the feed at /desktop/updates/latest.json and each package by
    // name at /desktop/updates/<name>. Until a feed is published the feed
    // announces the program's own version (kRunningVersion), so a
    // development build finds itself up to date.
    void publish_update(std::string feed_json, std::map<std::string, std::string> packages);
    int feed_requests();
    int package_downloads();

private:
    struct Stream;
    void routes();
    std::optional<Account> account_for(const std::string& cookie_header);
    // The session check's own answer for the request's cookie; mutex_ held.
    void answer_session(const httplib::Request& req, httplib::Response& res);
    // Adds a session; mutex_ held.
    void add_session(const std::string& token, const Account& account);
    // Writes the sessions file when one is kept; mutex_ held.
    void save_sessions();

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::filesystem::path cert_dir_;
    int port_ = 0;
    bool log_ = false;
    std::string auto_sign_in_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Account> sessions_;
    std::map<std::string, std::string> account_names_;  // every account signed in, by id
    std::filesystem::path sessions_file_;
    std::vector<std::string> issued_tokens_;
    bool renew_next_ = false;
    std::vector<std::string> extra_set_cookies_;
    std::optional<SessionAnswer> session_answer_;
    std::optional<StreamAnswer> stream_answer_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::vector<std::string> stream_events_;
    std::chrono::milliseconds keep_alive_{std::chrono::seconds(15)};
    std::vector<std::string> unsent_;  // waits for the next stream when none is open
    int stream_requests_ = 0;
    int session_checks_ = 0;
    std::vector<std::string> session_check_accounts_;
    std::vector<std::string> last_check_headers_;
    std::vector<PortalVisit> visits_;
    std::vector<std::string> requests_;
    std::optional<int> everything_answer_;
    std::optional<std::string> update_feed_;
    std::map<std::string, std::string> update_packages_;
    int feed_requests_ = 0;
    int package_downloads_ = 0;
    std::uint64_t sent_notifications_ = 0;
};

}  // namespace halyx_standin
