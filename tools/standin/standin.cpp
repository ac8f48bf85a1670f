/*
 * A local HTTPS service that answers sign-in pages, a session check, a notification event stream,
 * an update feed and a trickling download from an httplib SSL server bound to 127.0.0.1. Scripting
 * methods on StandIn shape those answers and read back what was asked. Every handler and scripting
 * method shares StandIn's state under mutex_, and changed_ wakes whatever waits on it: stream
 * content providers, a held session check, trickling downloads and wait_for_open_streams. Sessions
 * are kept in sessions_, keyed by cookie token, and once keep_sessions_in has named a file they
 * are rewritten to it on each change. start must run before anything is served; stop, which the
 * destructor also runs, releases every waiter and joins the listening thread.
 */
#include "standin/standin.h"

#include <fcntl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "standin/certificates.h"

namespace halyx_standin {

// The version that the default update feed announces, fixed at build time by the macro, so a build
// that asks the feed finds nothing newer.
const char* const kRunningVersion = HALYX_STANDIN_RUNNING_VERSION;

using namespace std::chrono_literals;

// One open event stream's state, shared by its content provider, its release callback and the
// scripting methods; every field is read and written under mutex_.
struct StandIn::Stream {
    // Bytes waiting to be written, oldest first; the provider writes one entry per call.
    std::vector<std::string> queue;
    // Set by end_streams: once the queue is empty, the provider finishes the response normally.
    bool ended = false;
    // Set by drop_streams: once the queue is empty, the provider returns false and breaks the
    // connection without a proper end.
    bool dropped = false;
    // The provider answers by writing twice and clears the flag only if both writes succeed.
    bool probe = false;  // a new stream came: is this one's client still there?
    // Time of the last write, for the keep-alive interval; it starts at creation, so the first
    // keep-alive waits a full interval.
    std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
};

namespace {


// Gives 48 lowercase hex characters from 24 random bytes, two digits per byte with the high nibble
// first: a byte 0xa5 becomes "a5".
std::string random_token() {
    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Like the real service's: it lasts a week, so a browser keeps it across restarts.
std::string session_cookie(const std::string& token) {
    // Max-Age 604800 is seven days in seconds (7 × 86400); Secure lets a browser send the cookie
    // back only over HTTPS, which this server uses.
    return std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=604800; Secure; HttpOnly; SameSite=Lax";
}

// Replaces &, <, > and the double quote with entities; every other byte, single quotes and UTF-8
// included, is copied unchanged.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Only the title is escaped, so callers must pass the body as ready HTML and escape any visitor
// text themselves, as the portal page does with the name and the path.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
           "</title><style>body{font-family:sans-serif;max-width:40em;margin:3em auto}"
           "input,button{font-size:1em;padding:.4em}</style></head><body>" +
           body + "</body></html>";
}

// Lowercase letters and digits are kept, capitals are lowered and every other byte becomes a
// hyphen: "Dev User" gives "acct-dev-user". Names such as "Ann B" and "ann-b" give the same id and
// so share one account.
std::string account_id_for(const std::string& name) {
    std::string id = "acct-";
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += c;
        else if (c >= 'A' && c <= 'Z') id += char(c - 'A' + 'a');
        else id += '-';
    }
    return id;
}

// The sessions file: every account's name and every session's account.
//   {"accounts":{"acct-ann":"Ann"},"sessions":{"<token>":"acct-ann"}}
struct SessionsFile {
    // Account id to display name.
    std::map<std::string, std::string> accounts;
    // Session token to account id.
    std::map<std::string, std::string> sessions;
};

// None with a reason when the text is not such a file (a session of an
// account it does not name included).
std::optional<SessionsFile> read_sessions(const std::string& text, std::string& reason) {
    // Any parse error, missing key or non-string value throws a nlohmann::json exception, which is
    // caught below and returned as the reason.
    try {
        const auto json = nlohmann::json::parse(text);
        SessionsFile file;
        file.accounts = json.at("accounts").get<std::map<std::string, std::string>>();
        file.sessions = json.at("sessions").get<std::map<std::string, std::string>>();
        // Checked so that keep_sessions_in can look up every session's account with at without
        // throwing. An empty token is refused too, since a cookie with an empty value would
        // otherwise match it.
        for (const auto& [token, id] : file.sessions) {
            if (token.empty() || !file.accounts.contains(id)) {
                reason = "a session of an unknown account";
                return std::nullopt;
            }
        }
        return file;
    } catch (const nlohmann::json::exception& e) {
        reason = e.what();
        return std::nullopt;
    }
}

// Replaces the file with the text in one rename; both the file and its
// temporary sibling are the owner's alone. 0, or the system's error number.
int write_private(const std::filesystem::path& file, const std::string& text) {
    // The temporary sits beside the file, so the rename stays within one directory and the
    // replacement is atomic: a reader sees either the old text or the new, never a half-written
    // file.
    const auto temporary = std::filesystem::path(file.string() + ".tmp");
    // O_NOFOLLOW refuses a symbolic link at the temporary's path, and O_TRUNC drops what an
    // earlier failed write left there.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    // fchmod sets 0600 even when the temporary already existed with other permissions, which the
    // mode given to open would not change.
    int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    // Loops because write may take fewer bytes than asked. EINTR retries, a zero return counts as
    // EIO so the loop cannot spin for ever, and any other error stops.
    for (std::size_t at = 0; error == 0 && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n > 0) at += static_cast<std::size_t>(n);
        else if (n == 0) error = EIO;
        else if (errno != EINTR) error = errno;
    }
    // A failing close can report a delayed write error, so it counts when nothing failed before.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    // After any failure the temporary is removed and the old file, if there is one, stays as it
    // was.
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

}  // namespace

StandIn::StandIn() = default;

// Stopping here joins the listening thread before the members its handlers use are destroyed.
StandIn::~StandIn() { stop(); }

// Uses the name localhost, which the server certificate names, although the server binds only
// 127.0.0.1.
std::string StandIn::origin() const { return "https://localhost:" + std::to_string(port_) + "/"; }

// Meaningful only after start has set cert_dir_.
std::filesystem::path StandIn::trust_file() const { return cert_dir_ / "trust.pem"; }

// Creates or reuses the certificates, builds the SSL server, installs the routes and the logger,
// binds, and listens on its own thread. Returns an empty string on success, or a message naming
// the step that failed.
std::string StandIn::start(const std::filesystem::path& cert_dir, int port) {
    {
        // Started again after a stop.
        std::lock_guard lock(mutex_);
        // Cleared first so that providers and a held session check, which leave as soon as
        // stopping_ is set, work again after a restart.
        stopping_ = false;
    }
    std::string error;
    auto certs = ensure_certificates(cert_dir, error);
    if (!certs) return error;
    cert_dir_ = cert_dir;
    // When starting again, stop must have run first and joined the old thread, or assigning
    // thread_ below would meet a joinable std::thread and terminate.
    server_ = std::make_unique<httplib::SSLServer>(certs->server_cert.c_str(), certs->server_key.c_str());
    if (!server_->is_valid()) return "cannot load the server certificate";
    // Not httplib's SO_REUSEPORT: a second service on a port in use must fail
    // to listen rather than silently share the port (and its clients).
    server_->set_socket_options([](socket_t sock) {
        // SO_REUSEADDR alone lets a restart bind while the old connections linger in TIME_WAIT.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Must come after server_ exists, because the routes are registered on *server_.
    routes();
    // Every request is recorded for requests() whether or not printing was asked for. The logger
    // runs after the handler, so res.status is final.
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req.method + " " + req.path);
        }
        if (!log_) return;
        std::printf("%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
        std::fflush(stdout);
    });
    // Port 0 lets the system choose a free port, which is stored for origin() so that callers
    // learn it.
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return "cannot listen on 127.0.0.1";
    } else {
        if (!server_->bind_to_port("127.0.0.1", port)) return "cannot listen on 127.0.0.1:" + std::to_string(port);
        port_ = port;
    }
    // Held by shared_ptr and copied into the thread, so the flag lives as long as the thread that
    // sets it. The busy wait after the thread starts ends either when the loop runs or when
    // listening has already failed.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, ended] {
        // Blocks until stop; it returns at once if listening fails, which the ended flag reports.
        server_->listen_after_bind();
        *ended = true;
    });
    // httplib's stop() does nothing before the loop runs, and the loop would
    // then run for ever: a test that stops the service at once would hang.
    while (!server_->is_running() && !*ended) std::this_thread::sleep_for(1ms);
    return {};
}

// May run more than once, and before start: server_ is stopped only if present, and the thread is
// joined only when joinable.
void StandIn::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock and then notified, so every wait on changed_ that tests stopping_
        // wakes and returns. This lets httplib's stop finish and the join below return.
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Splits the header at semicolons, strips leading spaces and returns the account of the first
// cookie named kSessionCookie whose value is a known token. Example: "a=1; <name>=t" skips a=1 and
// looks up t. The caller must hold mutex_, since sessions_ is read directly.
std::optional<Account> StandIn::account_for(const std::string& cookie_header) {
    std::string_view rest = cookie_header;
    const std::string_view wanted = kSessionCookie;
    while (!rest.empty()) {
        auto end = rest.find(';');
        std::string_view piece = rest.substr(0, end);
        // Without a further semicolon the piece is the last one; otherwise scanning continues
        // after the semicolon.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        auto eq = piece.find('=');
        // Pieces with no '=' or with another name are skipped. A value that contains '=' keeps
        // everything after the first '='.
        if (eq == std::string_view::npos || piece.substr(0, eq) != wanted) continue;
        auto it = sessions_.find(std::string(piece.substr(eq + 1)));
        if (it != sessions_.end()) return it->second;
    }
    return std::nullopt;
}

void StandIn::sign_in_on_visit(std::string name) {
    std::lock_guard lock(mutex_);
    auto_sign_in_ = std::move(name);
}

// A missing file is not an error and leaves the sessions held in memory as they are. A damaged
// file is neither loaded nor deleted: the warning is returned, and the next save overwrites the
// file.
std::string StandIn::keep_sessions_in(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    sessions_file_ = std::move(file);
    std::error_code ec;
    // The error_code overload keeps an inaccessible path from throwing; such a path counts as no
    // file.
    if (!std::filesystem::exists(sessions_file_, ec)) return {};
    std::string reason;
    auto kept = read_sessions(read_text(sessions_file_), reason);
    if (!kept) {
        return "ignoring the damaged sessions file " + sessions_file_.string() + " (" + reason +
               "); starting without sessions, the next sign-in replaces it";
    }
    // Loaded entries are merged over any already held, and the file wins on equal keys.
    for (const auto& [id, name] : kept->accounts) account_names_[id] = name;
    // at cannot throw here, because read_sessions has checked that the file names every session's
    // account.
    for (const auto& [token, id] : kept->sessions) sessions_[token] = Account{id, kept->accounts.at(id)};
    return {};
}

// Caller holds mutex_. issued_tokens_ only grows, so session_tokens() still lists tokens that a
// sign-out has removed.
void StandIn::add_session(const std::string& token, const Account& account) {
    sessions_[token] = account;
    account_names_[account.id] = account.name;
    issued_tokens_.push_back(token);
    save_sessions();
}

// Caller holds mutex_, and nothing is saved until a file is named. Every account ever named is
// written, even one with no session left. A failed write is reported on stderr, and the state in
// memory stays as it is.
void StandIn::save_sessions() {
    if (sessions_file_.empty()) return;
    nlohmann::json sessions = nlohmann::json::object();
    for (const auto& [token, account] : sessions_) sessions[token] = account.id;
    const nlohmann::json file = {{"accounts", account_names_}, {"sessions", sessions}};
    if (const int error = write_private(sessions_file_, file.dump()); error != 0) {
        std::fprintf(stderr, "halyx-standin: cannot write %s: %s\n", sessions_file_.c_str(), std::strerror(error));
    }
}

std::string StandIn::sign_in(const Account& account) {
    std::lock_guard lock(mutex_);
    auto token = random_token();
    add_session(token, account);
    return token;
}

std::vector<std::string> StandIn::session_tokens() {
    std::lock_guard lock(mutex_);
    return issued_tokens_;
}

// Keeps account_names_ and issued_tokens_; only the sessions go.
void StandIn::sign_out_everyone() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
    save_sessions();
}

// The next check that finds a session issues a second token for the same account as a cookie; the
// old token stays valid.
void StandIn::renew_next_check() {
    std::lock_guard lock(mutex_);
    renew_next_ = true;
}

// Replaces rather than appends to any values not yet sent; the next session check adds each one as
// its own Set-Cookie header and then clears them.
void StandIn::add_set_cookies_to_next_check(std::vector<std::string> values) {
    std::lock_guard lock(mutex_);
    extra_set_cookies_ = std::move(values);
}

// Notifies because a session check may be held on an answer marked never; changing or clearing the
// answer releases it.
void StandIn::answer_session_checks_with(std::optional<SessionAnswer> answer) {
    {
        std::lock_guard lock(mutex_);
        session_answer_ = std::move(answer);
    }
    changed_.notify_all();
}

// No notify is needed: only new stream requests read this.
void StandIn::answer_streams_with(std::optional<StreamAnswer> answer) {
    std::lock_guard lock(mutex_);
    stream_answer_ = std::move(answer);
}

// With no stream open, the bytes wait in unsent_ for the next stream. With streams open, each
// stream gets a copy and unsent_ is left alone.
void StandIn::send(const std::string& bytes) {
    {
        std::lock_guard lock(mutex_);
        if (streams_.empty()) unsent_.push_back(bytes);
        for (auto& s : streams_) s->queue.push_back(bytes);
    }
    changed_.notify_all();
}

// Only the next stream to open receives these bytes, even when streams are open now.
void StandIn::send_to_next_stream(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    unsent_.push_back(bytes);
}

// Frames the JSON as one server-sent event: a data line followed by a blank line. The JSON is
// expected on a single line, as dump() without an indent gives it.
void StandIn::send_batch(const std::string& batch_json) { send("data: " + batch_json + "\n\n"); }

// Each open stream finishes its response once its queue is written; streams opened afterwards are
// not affected.
void StandIn::end_streams() {
    {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_) s->ended = true;
    }
    changed_.notify_all();
}

// Each open stream breaks off once its queue is written, without a proper end to the response.
void StandIn::drop_streams() {
    {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_) s->dropped = true;
    }
    changed_.notify_all();
}

// Waits until exactly count streams are open, not at least count, and returns false if the timeout
// comes first. Every opening and closing of a stream notifies, so the count is rechecked each
// time.
bool StandIn::wait_for_open_streams(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return streams_.size() == count; });
}

std::size_t StandIn::open_streams() {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

std::vector<std::string> StandIn::stream_events() {
    std::lock_guard lock(mutex_);
    return stream_events_;
}

// Each provider reads this on every wakeup, so the interval also applies to streams already open.
void StandIn::keep_alive_every(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    keep_alive_ = interval;
}

int StandIn::stream_requests() {
    std::lock_guard lock(mutex_);
    return stream_requests_;
}

int StandIn::session_checks() {
    std::lock_guard lock(mutex_);
    return session_checks_;
}

std::vector<std::string> StandIn::session_check_accounts() {
    std::lock_guard lock(mutex_);
    return session_check_accounts_;
}

std::vector<std::string> StandIn::last_session_check_headers() {
    std::lock_guard lock(mutex_);
    return last_check_headers_;
}

std::vector<PortalVisit> StandIn::portal_visits() {
    std::lock_guard lock(mutex_);
    return visits_;
}

std::vector<std::string> StandIn::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// A status here makes the pre-routing handler answer every request with that status and an HTML
// page; nullopt restores normal routing.
void StandIn::answer_everything_with(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    everything_answer_ = status;
}

// feed_json is served as it is at the feed URL; packages maps a file name under /desktop/updates/
// to that file's bytes.
void StandIn::publish_update(std::string feed_json, std::map<std::string, std::string> packages) {
    std::lock_guard lock(mutex_);
    update_feed_ = std::move(feed_json);
    update_packages_ = std::move(packages);
}

int StandIn::feed_requests() {
    std::lock_guard lock(mutex_);
    return feed_requests_;
}

int StandIn::package_downloads() {
    std::lock_guard lock(mutex_);
    return package_downloads_;
}

// Caller holds mutex_. Records the account id, or an empty string when no session matched, then
// answers JSON null without a session, or a session and user object with one. The expiry is fixed
// far ahead, so the session never lapses for a client.
void StandIn::answer_session(const httplib::Request& req, httplib::Response& res) {
    auto account = account_for(req.get_header_value("Cookie"));
    session_check_accounts_.push_back(account ? account->id : "");
    if (!account) {
        res.set_content("null", "application/json");
        return;
    }
    // Only a check that finds a session consumes the renewal; checks without one leave it pending.
    if (renew_next_) {
        renew_next_ = false;
        auto token = random_token();
        add_session(token, *account);
        res.headers.emplace("Set-Cookie", session_cookie(token));
    }
    nlohmann::json body = {
        {"session", {{"userId", account->id}, {"expiresAt", "2099-01-01T00:00:00.000Z"}}},
        {"user", {{"id", account->id}, {"name", account->name}, {"email", account->id + "@example.test"}}},
    };
    res.set_content(body.dump(), "application/json");
}

void StandIn::routes() {
    auto& s = *server_;

    // Runs before routing. When a status is set, the request never reaches its route, so no
    // counter rises and no visit is recorded, though the logger still runs.
    s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
        std::optional<int> status;
        {
            std::lock_guard lock(mutex_);
            status = everything_answer_;
        }
        if (!status) return httplib::Server::HandlerResponse::Unhandled;
        res.status = *status;
        res.set_content(page("Service unavailable", "<h1>Service unavailable</h1>"), "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });

    // Counts every request; with nothing published, it announces kRunningVersion with no
    // platforms.
    s.Get("/desktop/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++feed_requests_;
        if (!update_feed_) {
            // Nothing newer than the program itself: no package to offer.
            const nlohmann::json own = {{"version", kRunningVersion}, {"platforms", nlohmann::json::object()}};
            res.set_content(own.dump(), "application/json");
            return;
        }
        res.set_content(*update_feed_, "application/json");
    });
    // This pattern also matches latest.json, but httplib tries routes in the order they were
    // registered, so the exact feed route above answers that path.
    s.Get(R"(/desktop/updates/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        auto package = update_packages_.find(req.matches[1].str());
        if (package == update_packages_.end()) {
            // An unknown name gets 404 with no body and does not count as a download.
            res.status = 404;
            return;
        }
        ++package_downloads_;
        res.set_content(package->second, "application/octet-stream");
    });

    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/sign-in", 303); });

    // A visitor with a valid session is sent to the portal. Otherwise, when a name is set for
    // automatic sign-in, a new session is issued without the form; failing both, the form is
    // shown.
    s.Get("/sign-in", [this](const httplib::Request& req, httplib::Response& res) {
        std::string auto_sign_in;
        {
            std::lock_guard lock(mutex_);
            // Signed in already: on to the portal, as the real service does.
            if (account_for(req.get_header_value("Cookie"))) {
                res.set_redirect("/portal/", 303);
                return;
            }
            // Copied so the lock can be released before sign_in, which takes mutex_ itself.
            auto_sign_in = auto_sign_in_;
        }
        if (!auto_sign_in.empty()) {
            // Each visit issues a new token; the same name always maps to the same account.
            auto token = sign_in(Account{account_id_for(auto_sign_in), auto_sign_in});
            res.set_header("Set-Cookie", session_cookie(token));
            res.set_redirect("/portal/", 303);
            return;
        }
        res.set_content(page("Sign in to Halyx",
                             "<h1>Sign in to Halyx</h1><p>Development stand-in service.</p>"
                             "<form method=\"post\" action=\"/sign-in\">"
                             "<label>Name <input name=\"name\" value=\"Dev User\" autofocus></label> "
                             "<button type=\"submit\">Sign in</button></form>"),
                        "text/html; charset=utf-8");
    });

    // A missing or empty name falls back to Dev User, the form's default.
    s.Post("/sign-in", [this](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.has_param("name") ? req.get_param_value("name") : "";
        if (name.empty()) name = "Dev User";
        auto token = sign_in(Account{account_id_for(name), name});
        res.set_header("Set-Cookie", session_cookie(token));
        res.set_redirect("/portal/", 303);
    });

    // Removes every session of the cookie's account, not only this token, so every browser signed
    // in as that account is signed out. The cookie is cleared even when no session matched.
    s.Post("/sign-out", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            if (auto account = account_for(req.get_header_value("Cookie"))) {
                std::erase_if(sessions_, [&](const auto& entry) { return entry.second.id == account->id; });
                save_sessions();
            }
        }
        // Max-Age=0 makes the browser drop the cookie at once.
        res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Secure; HttpOnly; Max-Age=0");
        res.set_redirect("/sign-in", 303);
    });

    // Counts the check and records the header names before anything else, then notifies waiters,
    // so the check is visible even while its answer is held.
    s.Get("/api/auth/get-session", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        ++session_checks_;
        last_check_headers_.clear();
        for (const auto& [name, value] : req.headers) last_check_headers_.push_back(name);
        changed_.notify_all();
        if (session_answer_ && session_answer_->never) {
            // The wait releases mutex_ while held, so scripting calls and other handlers go on. A
            // stop leaves the response unset.
            changed_.wait(lock, [&] { return stopping_ || !session_answer_ || !session_answer_->never; });
            if (stopping_) return;
        }
        // The extra cookies go on whatever answer follows, scripted or not.
        for (auto& value : extra_set_cookies_) res.headers.emplace("Set-Cookie", value);
        extra_set_cookies_.clear();
        if (session_answer_) {
            res.status = session_answer_->status;
            if (!session_answer_->location.empty()) res.set_header("Location", session_answer_->location);
            // WithLength, or an empty body, is sent with a Content-Length; any other mode streams
            // the body in chunks.
            if (session_answer_->sent == SessionAnswer::Sent::WithLength || session_answer_->body.empty()) {
                res.set_content(session_answer_->body, "application/json");
                return;
            }
            // Endless repeats the body up to kEndlessBodyBytes; any other mode streams it once.
            const std::size_t end = session_answer_->sent == SessionAnswer::Sent::Endless
                                        ? SessionAnswer::kEndlessBodyBytes
                                        : session_answer_->body.size();
            res.set_chunked_content_provider(
                "application/json",
                [body = std::make_shared<std::string>(session_answer_->body), end](std::size_t offset,
                                                                                   httplib::DataSink& sink) {
                    if (offset >= end) {
                        sink.done();
                        return true;
                    }
                    // offset counts the bytes already sent, and taking it modulo the body size
                    // repeats the body. For a 10-byte body with end 25, calls at offsets 0, 10 and
                    // 20 write 10, 10 and 5 bytes, and the call at 25 ends the response.
                    const std::size_t at = offset % body->size();
                    // No chunk is larger than 64 KiB.
                    const std::size_t n = std::min({body->size() - at, end - offset, std::size_t{64 * 1024}});
                    return sink.write(body->data() + at, n);
                });
            return;
        }
        answer_session(req, res);
    });

    // A chain of redirects for the HTTP client's limit: /hop/<n> leads to
    // /hop/<n-1>, and /hop/0 answers as the session check does.
    s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        // Each step answers with a 302 to the next, so /hop/3 takes three redirects before the
        // session answer.
        const int n = std::stoi(req.matches[1]);
        if (n > 0) {
            res.set_redirect("/hop/" + std::to_string(n - 1), 302);
            return;
        }
        // Only the final hop needs the lock, for answer_session; it ignores session_answer_ and
        // any extra cookies.
        std::lock_guard lock(mutex_);
        answer_session(req, res);
    });

    // A scripted answer comes first and is sent without any session check; otherwise a request
    // without a session gets 401. A signed-in request first probes the earlier streams, then opens
    // a stream that begins with whatever waits in unsent_.
    s.Get("/api/v1/notifications/desktop-stream", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        ++stream_requests_;
        // The body is set directly, and the Content-Type header only when one is given.
        if (stream_answer_) {
            res.status = stream_answer_->status;
            res.body = stream_answer_->body;
            if (!stream_answer_->content_type.empty())
                res.set_header("Content-Type", stream_answer_->content_type);
            return;
        }
        if (!account_for(req.get_header_value("Cookie"))) {
            res.status = 401;
            res.set_content("{\"error\":\"unauthorized\"}", "application/json");
            return;
        }
        // A client that went away is only noticed when writing: the streams
        // open before this one are written to first, so that one whose client
        // has gone shows as closed before this one opens.
        const auto earlier = streams_;
        for (const auto& e : earlier) e->probe = true;
        changed_.notify_all();
        // Waits up to two seconds until each earlier stream has either cleared its probe or left
        // streams_; after that, the new stream opens regardless.
        changed_.wait_for(lock, 2s, [&] {
            return std::ranges::none_of(earlier, [&](const auto& e) {
                return e->probe && std::ranges::find(streams_, e) != streams_.end();
            });
        });
        auto stream = std::make_shared<Stream>();
        // The moved-from vector is cleared so that it is certainly empty.
        stream->queue = std::move(unsent_);
        unsent_.clear();
        streams_.push_back(stream);
        // Openings and closings are recorded in order, so a test can see an old stream close
        // before a new one opens.
        stream_events_.push_back("opened");
        lock.unlock();
        changed_.notify_all();
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, 100ms, [&] {
                    return stopping_ || stream->ended || stream->dropped || stream->probe || !stream->queue.empty();
                });
                // A stop fails the write, which lets httplib's stop finish.
                if (stopping_) return false;
                if (stream->probe) {
                    // The first write to a connection its client has closed
                    // still goes out; the peer's reset fails the second.
                    lock.unlock();
                    // 9 is the length of the comment line, which event-stream clients ignore.
                    bool alive = sink.write(": probe\n\n", 9);
                    if (alive) {
                        // The pause gives the peer's reset time to arrive before the second write.
                        std::this_thread::sleep_for(20ms);
                        alive = sink.write(": probe\n\n", 9);
                    }
                    if (!alive) return false;  // its end, "closed", answers the probe
                    lock.lock();
                    // Cleared under the lock and then notified, so the waiting stream request sees
                    // that this stream is alive.
                    stream->probe = false;
                    stream->last_write = std::chrono::steady_clock::now();
                    lock.unlock();
                    changed_.notify_all();
                    return true;
                }
                // One queued entry per call, oldest first, written outside the lock so that a slow
                // client does not block other handlers.
                if (!stream->queue.empty()) {
                    std::string bytes = std::move(stream->queue.front());
                    stream->queue.erase(stream->queue.begin());
                    stream->last_write = std::chrono::steady_clock::now();
                    lock.unlock();
                    return sink.write(bytes.data(), bytes.size());
                }
                // Broken off once what was sent before has gone out.
                if (stream->dropped) return false;
                if (stream->ended) {
                    lock.unlock();
                    // done() finishes the chunked response, after which the release callback below
                    // runs.
                    sink.done();
                    return true;
                }
                // A comment now and then, as real services send: a client
                // that went away is only noticed when writing.
                if (std::chrono::steady_clock::now() - stream->last_write > keep_alive_) {
                    stream->last_write = std::chrono::steady_clock::now();
                    lock.unlock();
                    // 14 is the length of the keep-alive comment line.
                    return sink.write(": keep-alive\n\n", 14);
                }
                lock.unlock();
                // With nothing to write, the stream goes on only while the connection still takes
                // data.
                return sink.is_writable();
            },
            [this, stream](bool) {
                {
                    // Runs when the response ends for any reason. Removing the stream and
                    // recording its closing answers a pending probe and wakes
                    // wait_for_open_streams.
                    std::lock_guard lock(mutex_);
                    std::erase(streams_, stream);
                    stream_events_.push_back("closed");
                }
                changed_.notify_all();
            });
    });

    // A page of one download link that takes the whole page, so that a
    // click anywhere on it asks for the file.
    s.Get("/portal/files", [this](const httplib::Request& req, httplib::Response& res) {
        {
            // Registered before the general portal route, which would also match this path. The
            // visit is recorded with an empty account id when there is no session, and no sign-in
            // is asked for.
            std::lock_guard lock(mutex_);
            const auto account = account_for(req.get_header_value("Cookie"));
            visits_.push_back(PortalVisit{req.path, account ? account->id : ""});
        }
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>Halyx</title></head>"
                        "<body style=\"margin:0\"><a href=\"/files/big.bin\" style=\"display:block;"
                        "width:100vw;height:100vh;font:2em sans-serif\">Download big.bin</a></body></html>",
                        "text/html; charset=utf-8");
    });

    // Matches /portal and everything below it. Every visit is recorded with its path and account
    // id, even one that is then redirected to sign in.
    s.Get(R"(/portal(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<Account> account;
        {
            std::lock_guard lock(mutex_);
            account = account_for(req.get_header_value("Cookie"));
            visits_.push_back(PortalVisit{req.path, account ? account->id : ""});
        }
        if (!account) {
            res.set_redirect("/sign-in", 303);
            return;
        }
        // The name and the path are escaped because both come from the visitor.
        res.set_content(
            page("Halyx", "<h1>Halyx</h1><p>Signed in as " + html_escape(account->name) + ".</p><p>Page " +
                              html_escape(req.path) +
                              "</p><form method=\"post\" action=\"/portal/send\">"
                              "<button type=\"submit\">Send a test notification</button></form>"
                              "<form method=\"post\" action=\"/sign-out\"><button type=\"submit\">Sign out"
                              "</button></form>"),
            "text/html; charset=utf-8");
    });

    s.Post("/portal/send", [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<Account> account;
        std::uint64_t n = 0;
        {
            std::lock_guard lock(mutex_);
            account = account_for(req.get_header_value("Cookie"));
            // The counter rises on every post, with or without a session, so the numbers skip
            // after a signed-out post.
            n = ++sent_notifications_;
        }
        if (!account) {
            res.set_redirect("/sign-in", 303);
            return;
        }
        // Addressed to the poster's account id. The count is also the unread count and the
        // notification's id suffix: the third post sends id n3.
        nlohmann::json batch = {
            {"audience", account->id},
            {"unreadCount", n},
            {"notifications",
             {{{"id", "n" + std::to_string(n)},
               {"title", "Test notification " + std::to_string(n)},
               {"body", "Sent from the stand-in service."},
               {"href", "/portal/notifications/" + std::to_string(n)}}}},
        };
        // Called after the lock above has been released, because send_batch takes mutex_ itself.
        send_batch(batch.dump());
        res.set_redirect("/portal/", 303);
    });

    // A file download that trickles, 4 KiB every 100 ms, until the service
    // stops: under way for as long as a test needs it to be.
    s.Get(R"(/files/([A-Za-z0-9._-]+))", [this](const httplib::Request& req, httplib::Response& res) {
        // The pattern's character set keeps quotes and line breaks out of this header value.
        res.set_header("Content-Disposition", "attachment; filename=\"" + req.matches[1].str() + "\"");
        res.set_chunked_content_provider("application/octet-stream",
                                         [this](std::size_t, httplib::DataSink& sink) {
                                             std::unique_lock lock(mutex_);
                                             // Each block waits 100 ms unless the service is
                                             // stopping, so a stop ends the download at once.
                                             changed_.wait_for(lock, 100ms, [&] { return stopping_; });
                                             if (stopping_) return false;
                                             lock.unlock();
                                             // 4096 bytes every 100 ms is about 40 KiB a second.
                                             const std::string block(4096, 'x');
                                             return sink.write(block.data(), block.size());
                                         });
    });

    // Scripting for development: a batch's JSON as the body.
    s.Post("/control/batch", [this](const httplib::Request& req, httplib::Response& res) {
        // The body is forwarded as it is, without any check that it is JSON.
        send_batch(req.body);
        res.set_content("sent\n", "text/plain");
    });
    s.Post("/control/end-streams", [this](const httplib::Request&, httplib::Response& res) {
        end_streams();
        res.set_content("ended\n", "text/plain");
    });
}

}  // namespace halyx_standin
