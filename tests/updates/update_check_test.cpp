// Checks and downloads against a local HTTPS server: the feed, packages
// signed by the real minisign command, progress, time limits, redirects and
// the lock rules while a download runs.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/tray.h"
#include "fake_shell/fake_app.h"
#include "net/http_client.h"
#include "preferences/settings.h"
#include "standin/certificates.h"
#include "support/files.h"
#include "support/update_state.h"
#include "support/minisign_keys.h"
#include "updates/raw_tls_server.h"
#include "updates/updates.h"

using namespace halyx_desktop;
using namespace halyx_desktop::updates;
using namespace std::chrono_literals;
using halyx_desktop::testing::MinisignKey;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::wait_until;

namespace {

const std::string kPackage = "#!/bin/sh\necho 'Halyx 0.5.0'\n" + std::string(20000, '#') + "\n";
constexpr const char* kReady050 = "Halyx 0.5.0 is ready. Save your work before installing.";
constexpr const char* kCheckFailed = "Could not check for updates. Try again later.";
constexpr const char* kDownloadFailed = "Update could not be downloaded or its signature could not be verified";

// An HTTPS server on a loopback port with a feed and packages served in
// several ways:
//   /feed              the feed text
//   /pkg/plain         the package with its length
//   /pkg/chunked       the package in two chunks, without a length
//   /pkg/short-length  the package in chunks, announcing only half its length
//   /pkg/paused        half the package with its full length, the rest once released
//   /pkg/slow          a byte every 200 ms, without end
//   /pkg/http          a redirect to the plain package over http
//   /pkg/elsewhere     a redirect to the plain package on another host (127.0.0.1)
//   /feed/here         a redirect to /feed on the same host
//   /feed/elsewhere    a redirect to /feed on another host (127.0.0.1)
//   /feed/via-here     a redirect to /feed/elsewhere
//   /feed/padded?announce=N  the feed and then spaces (a feed still), N bytes
//                      with that length announced, or without end
//   /bytes?size=N&announce=1  N bytes, the length announced or not; without
//                      a size, bytes without end
// What has no end stops at kSafetyBytes, so a client that fails to cut it off
// fails its test rather than the machine.
class UpdateServer {
public:
    std::string start(const std::filesystem::path& cert_dir) {
        std::string error;
        auto certs = halyx_standin::ensure_certificates(cert_dir, error);
        if (!certs) return error;
        trust = halyx_standin::read_text(certs->trust);
        server_ = std::make_unique<httplib::SSLServer>(certs->server_cert.c_str(), certs->server_key.c_str());
        if (!server_->is_valid()) return "cannot load the server certificate";
        routes();
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return "cannot listen";
        listening_ended_ = false;
        thread_ = std::thread([this] {
            server_->listen_after_bind();
            listening_ended_ = true;
        });
        // httplib's stop() does nothing until the listening loop runs, which
        // would then wait for a connection for ever: start returns once it runs.
        while (!server_->is_running() && !listening_ended_) std::this_thread::sleep_for(1ms);
        return {};
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            released_ = true;
        }
        changed_.notify_all();
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    ~UpdateServer() { stop(); }

    std::string origin() const { return "https://localhost:" + std::to_string(port_) + "/"; }
    // The same server under another host name.
    std::string other_origin() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

    static constexpr std::size_t kSafetyBytes = 64 * 1024 * 1024;

    void set_feed(std::string text) {
        std::lock_guard lock(mutex_);
        feed_ = std::move(text);
    }
    void set_package(std::string bytes) {
        std::lock_guard lock(mutex_);
        package_ = std::move(bytes);
    }
    void delay_feed(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        feed_delay_ = delay;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        return requests_[path];
    }

    std::string trust;

private:
    void count(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        ++requests_[req.path];
    }
    std::string package() {
        std::lock_guard lock(mutex_);
        return package_;
    }
    // Waits for the time or the stop; false on stop.
    bool pause(std::chrono::milliseconds time) {
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, time, [&] { return stopping_; });
    }

    void routes() {
        server_->Get("/feed", [this](const httplib::Request& req, httplib::Response& res) {
            count(req);
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(mutex_);
                delay = feed_delay_;
            }
            if (delay.count() > 0 && !pause(delay)) return;
            std::lock_guard lock(mutex_);
            res.set_content(feed_, "application/json");
        });
        server_->Get("/pkg/plain", [this](const httplib::Request& req, httplib::Response& res) {
            count(req);
            res.set_content(package(), "application/octet-stream");
        });
        server_->Get("/pkg/chunked", [this](const httplib::Request& req, httplib::Response& res) {
            count(req);
            auto body = std::make_shared<std::string>(package());
            res.set_chunked_content_provider("application/octet-stream",
                                             [body](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const auto n = std::min<std::size_t>(body->size() / 2 + 1,
                                                                                      body->size() - offset);
                                                 return sink.write(body->data() + offset, n);
                                             });
        });
        server_->Get("/pkg/short-length", [this](const httplib::Request& req, httplib::Response& res) {
            count(req);
            auto body = std::make_shared<std::string>(package());
            res.set_header("Content-Length", std::to_string(body->size() / 2));
            res.set_chunked_content_provider("application/octet-stream",
                                             [body](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return sink.write(body->data() + offset,
                                                                   std::min<std::size_t>(4096, body->size() - offset));
                                             });
        });
        server_->Get("/pkg/paused", [this](const httplib::Request& req, httplib::Response& res) {
            count(req);
            auto body = std::make_shared<std::string>(package());
            res.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    const std::size_t half = body->size() / 2;
                    if (offset < half) return sink.write(body->data(), half);
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return released_; });
                    if (stopping_) return false;
                    return sink.write(body->data() + offset, body->size() - offset);
                });
        });
        server_->Get("/pkg/slow", [this](const httplib::Request& req, httplib::Response& res) {
            count(req);
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](std::size_t, httplib::DataSink& sink) {
                                                 if (!pause(200ms)) return false;
                                                 return sink.write("#", 1);
                                             });
        });
        server_->Get("/pkg/http", [this](const httplib::Request& req, httplib::Response& res) {
            count(req);
            res.set_redirect("http://localhost:" + std::to_string(port_) + "/pkg/plain");
        });
        // (The port is known only once the server listens.)
        const std::pair<const char*, std::string> redirects[] = {
            {"/pkg/elsewhere", "{other}pkg/plain"},
            {"/feed/here", "/feed"},
            {"/feed/elsewhere", "{other}feed"},
            {"/feed/via-here", "elsewhere"},
        };
        for (const auto& [path, target] : redirects) {
            server_->Get(path, [this, target](const httplib::Request& req, httplib::Response& res) {
                count(req);
                const std::string other = "{other}";
                res.set_redirect(target.starts_with(other) ? other_origin() + target.substr(other.size()) : target);
            });
        }
        server_->Get("/feed/padded", [this](const httplib::Request& req, httplib::Response& res) {
            count(req);
            std::string feed;
            {
                std::lock_guard lock(mutex_);
                feed = feed_;
            }
            const bool announce = req.has_param("announce");
            serve_bytes(res, std::move(feed), ' ', announce ? std::stoull(req.get_param_value("announce")) : 0,
                        announce);
        });
        server_->Get("/bytes", [this](const httplib::Request& req, httplib::Response& res) {
            count(req);
            const bool sized = req.has_param("size");
            serve_bytes(res, "", 'x', sized ? std::stoull(req.get_param_value("size")) : 0,
                        sized && req.has_param("announce"));
        });
    }

    // Sends head, then fill bytes up to size (kSafetyBytes when 0), in
    // 64 KiB writes; with the length announced or chunked.
    void serve_bytes(httplib::Response& res, std::string head, char fill, std::size_t size, bool announce) {
        const std::size_t total = size == 0 ? kSafetyBytes : size;
        auto provide = [this, head = std::move(head), fill, total](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
                sink.done();
                return true;
            }
            std::string piece = offset < head.size() ? head.substr(offset) : std::string();
            piece.resize(std::min<std::size_t>(std::max<std::size_t>(piece.size(), 64 * 1024), total - offset), fill);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return false;
            }
            return sink.write(piece.data(), piece.size());
        };
        if (announce) {
            res.set_content_provider(total, "application/octet-stream",
                                     [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                     });
        } else {
            res.set_chunked_content_provider("application/octet-stream", provide);
        }
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<bool> listening_ended_{false};
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool released_ = false;
    std::string feed_;
    std::string package_;
    std::chrono::milliseconds feed_delay_{0};
    std::map<std::string, int> requests_;
};

class UpdateCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(halyx_desktop::testing::test_keys().made()) << "the minisign command is needed";
    }

    void SetUp() override {
        ASSERT_EQ(server.start(certs.path()), "");
        server.set_package(kPackage);
        app.manage(settings);
        app.manage(updates);
        app.start_main_thread();
        ASSERT_TRUE(create_tray(app, false).ok());
    }
    void TearDown() override {
        server.stop();
        app.stop_main_thread();
    }

    UpdateSource source() {
        UpdateSource s;
        s.feed_url = server.origin() + "feed";
        s.public_key = ours->public_base64();
        s.running = SemVer{0, 4, 1, "", ""};
        s.target = "linux-x86_64";
        s.check_limit = 10s;
        s.download_limit = 10s;
        s.extra_pem = server.trust;
        return s;
    }
    // A feed for version with a package address (a path on this server or a
    // whole address) and its signature text.
    std::string feed(const std::string& version, const std::string& where, const std::string& signature) {
        const std::string url = where.find("://") == std::string::npos ? server.origin() + where : where;
        const nlohmann::json text = {
            {"version", version},
            {"notes", ""},
            {"pub_date", "2025-03-01T12:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
        return text.dump();
    }
    std::string signature(const std::string& comment = "version:0.5.0\tfile:halyx-desktop", bool prehashed = true,
                          const MinisignKey* key = nullptr) {
        return (key ? key : ours)->sign(kPackage, comment, prehashed);
    }

    std::string message() { return halyx_desktop::testing::update_message(*updates); }
    std::optional<std::uint8_t> progress() { return halyx_desktop::testing::update_progress(*updates); }
    std::optional<ReadyUpdate> ready() { return halyx_desktop::testing::ready_update(*updates); }
    void make_ready(const std::string& version, const std::string& package) {
        halyx_desktop::testing::make_ready(*updates, version, package);
    }
    std::string tray_settings_text() {
        std::lock_guard lock(app.tray_.mutex);
        auto* item = app.tray_.item("settings");
        return item ? item->text : "";
    }

    const MinisignKey* ours = &halyx_desktop::testing::test_keys().ours;
    const MinisignKey* other = &halyx_desktop::testing::test_keys().other;
    TempDir certs;
    TempDir data;
    UpdateServer server;
    fake::FakeApp app{data.path()};
    std::shared_ptr<preferences::Settings> settings =
        std::make_shared<preferences::Settings>(data / "preferences.json", preferences::PreferencesMap{});
    std::shared_ptr<Updates> updates = std::make_shared<Updates>();
};

}  // namespace

TEST_F(UpdateCheck, ANewerVersionIsDownloadedVerifiedAndThenKeptReady) {
    for (bool prehashed : {true, false}) {
        make_ready("0.4.9", "older");
        server.set_feed(feed("0.5.0", "pkg/plain", signature("version:0.5.0", prehashed)));
        const int before = server.requests("/pkg/plain");
        Status st = check_for_update(app, source());
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(message(), kReady050);
        ASSERT_TRUE(ready().has_value());
        EXPECT_EQ(ready()->version, "0.5.0");
        EXPECT_EQ(ready()->package, kPackage);
        EXPECT_EQ(progress(), std::nullopt);
        EXPECT_EQ(server.requests("/pkg/plain"), before + 1);
        EXPECT_EQ(tray_settings_text(), "Desktop settings · Update ready");
    }

    // The same version again: ready without a second download.
    Status again = check_for_update(app, source());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(message(), kReady050);
    EXPECT_EQ(server.requests("/pkg/plain"), 2);

    // Nothing newer any more: the downloaded update is dropped, and the tray follows.
    server.set_feed(feed("0.4.1", "pkg/plain", signature()));
    Status none = check_for_update(app, source());
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(message(), "Halyx is up to date");
    EXPECT_FALSE(ready().has_value());
    EXPECT_EQ(tray_settings_text(), "Desktop settings");
    EXPECT_EQ(server.requests("/feed"), 4);
}

TEST_F(UpdateCheck, BadFeedsAndPackagesAreRefusedAndKeepWhatWasReady) {
    const std::string good = signature();
    auto edit_line = [](std::string sig, std::size_t line, const std::string& text) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < line; ++i) start = sig.find('\n', start) + 1;
        return sig.replace(start, sig.find('\n', start) - start, text);
    };
    std::string wrong_key_id = good;
    {
        // Another key's signature line in our file: its key id is not ours.
        const std::string theirs = signature("version:0.5.0\tfile:halyx-desktop", true, other);
        const auto line_of = [](const std::string& s, int n) {
            std::size_t start = 0;
            for (int i = 0; i < n; ++i) start = s.find('\n', start) + 1;
            return s.substr(start, s.find('\n', start) - start);
        };
        wrong_key_id = edit_line(good, 1, line_of(theirs, 1));
    }
    struct Case {
        const char* name;
        std::string feed;
        std::string package = kPackage;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"tampered package", feed("0.5.0", "pkg/plain", good), kPackage + "\n", kDownloadFailed},
        {"another key", feed("0.5.0", "pkg/plain", signature("version:0.5.0", true, other)), kPackage, kDownloadFailed},
        {"wrong key id", feed("0.5.0", "pkg/plain", wrong_key_id), kPackage, kDownloadFailed},
        {"broken line", feed("0.5.0", "pkg/plain", edit_line(good, 1, "not base64")), kPackage, kDownloadFailed},
        {"no signed version", feed("0.5.0", "pkg/plain", signature("file:halyx-desktop")), kPackage, kDownloadFailed},
        {"other signed version", feed("0.5.0", "pkg/plain", signature("version:0.5.1")), kPackage, kDownloadFailed},
        {"redirect to http", feed("0.5.0", "pkg/http", good), kPackage, kDownloadFailed},
        {"missing package", feed("0.5.0", "pkg/none", good), kPackage, kDownloadFailed},
        {"http download", feed("0.5.0", "http://localhost:1/pkg/plain", good), kPackage,
         "Update download must use HTTPS"},
        {"not JSON", "<html>Not found</html>", kPackage, kCheckFailed},
        {"missing platform", R"({"version":"0.5.0","platforms":{}})", kPackage, kCheckFailed},
        {"bad version", feed("0.5", "pkg/plain", good), kPackage, kCheckFailed},
    };
    for (const auto& c : cases) {
        make_ready("0.4.9", "older");
        server.set_feed(c.feed);
        server.set_package(c.package);
        Status st = check_for_update(app, source());
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error(), c.text) << c.name;
        EXPECT_EQ(message(), c.text) << c.name;
        EXPECT_EQ(progress(), std::nullopt) << c.name;
        ASSERT_TRUE(ready().has_value()) << c.name;
        EXPECT_EQ(ready()->version, "0.4.9") << c.name;
    }
    EXPECT_EQ(server.requests("/pkg/plain"), 6);  // never over http
}

// A feed or package larger than its bound fails like any bad one, without
// being held: the feed at 1 MiB, the package at 256 MiB (here a smaller bound
// stands in for it where the server has to send that much first).
TEST_F(UpdateCheck, OversizedFeedsAndPackagesFailAndKeepWhatWasReady) {
    constexpr std::uint64_t kFeedBound = 1024 * 1024;
    constexpr std::uint64_t kPackageBound = 256 * 1024 * 1024;
    ASSERT_EQ(source().max_feed_bytes, kFeedBound);
    ASSERT_EQ(source().max_package_bytes, kPackageBound);
    const std::string announced_large = "bytes?announce=1&size=" + std::to_string(kPackageBound + 1);
    struct Case {
        const char* name;
        std::string feed_path;
        std::string package_path;
        std::uint64_t max_package_bytes;
        const char* text;  // none: the update becomes ready
    };
    const Case cases[] = {
        {"feed at its bound", "feed/padded?announce=" + std::to_string(kFeedBound), "pkg/plain", kPackageBound,
         nullptr},
        {"feed announced past its bound", "feed/padded?announce=" + std::to_string(kFeedBound + 1), "pkg/plain",
         kPackageBound, kCheckFailed},
        {"feed without end", "feed/padded", "pkg/plain", kPackageBound, kCheckFailed},
        {"package announced past its bound", "feed", announced_large, kPackageBound, kDownloadFailed},
        {"package without end", "feed", "bytes", 256 * 1024, kDownloadFailed},
        {"package at its bound", "feed", "pkg/chunked", kPackage.size(), nullptr},
        {"package a byte past its bound", "feed", "pkg/chunked", kPackage.size() - 1, kDownloadFailed},
    };
    for (const auto& c : cases) {
        make_ready("0.4.9", "older");
        server.set_feed(feed("0.5.0", c.package_path, signature()));
        auto bounded = source();
        bounded.feed_url = server.origin() + c.feed_path;
        bounded.max_package_bytes = c.max_package_bytes;
        bounded.download_limit = 60s;  // only the bound may end these
        Status st = check_for_update(app, bounded);
        EXPECT_EQ(progress(), std::nullopt) << c.name;
        ASSERT_TRUE(ready().has_value()) << c.name;
        if (!c.text) {
            EXPECT_TRUE(st.ok()) << c.name << ": " << st.error();
            EXPECT_EQ(ready()->version, "0.5.0") << c.name;
            continue;
        }
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error(), c.text) << c.name;
        EXPECT_EQ(message(), c.text) << c.name;
        EXPECT_EQ(ready()->version, "0.4.9") << c.name;
    }
}

// The HTTP client's bound itself: an announced length above it is refused
// before any of the body is read; a body that grows past it is cut off at
// once, so no more than the bound is ever handed on.
TEST_F(UpdateCheck, TheClientNeverHandsOnMoreThanTheBound) {
    auto client = net::HttpClient::create(server.trust);
    ASSERT_TRUE(client.ok());
    constexpr std::uint64_t kBound = 256 * 1024;
    struct Case {
        std::string path;
        bool ok;
        std::uint64_t most_received;
    };
    const Case cases[] = {
        {"bytes?announce=1&size=" + std::to_string(kBound), true, kBound},
        {"bytes?size=" + std::to_string(kBound), true, kBound},
        {"bytes?announce=1&size=" + std::to_string(kBound + 1), false, 0},
        {"bytes?announce=1&size=" + std::to_string(UpdateServer::kSafetyBytes), false, 0},
        {"bytes?size=" + std::to_string(kBound + 1), false, kBound},
        {"bytes", false, kBound},
    };
    for (const auto& c : cases) {
        std::uint64_t received = 0;
        const net::RequestOptions options{60s, kBound, net::Redirects::AnyHost};
        auto answer = (*client)->get_whole(
            server.origin() + c.path, {}, options, [&](std::size_t length, auto) { received += length; }, {});
        EXPECT_EQ(answer.ok(), c.ok) << c.path;
        if (answer.ok()) {
            EXPECT_EQ(answer->body.size(), kBound) << c.path;
        } else {
            EXPECT_EQ(answer.error(), "the answer is larger than 262144 bytes") << c.path;
        }
        if (c.most_received == 0) {
            EXPECT_EQ(received, 0u) << c.path;
        } else {
            EXPECT_LE(received, c.most_received) << c.path;
        }
    }
}

// A body without an announced length takes room as it arrives, not the
// bound's worth at once: room that a strict overcommit or a memory limit
// would refuse. (The address space is what the room shows in: untouched
// pages count there at once.)
TEST_F(UpdateCheck, ABodyWithoutALengthTakesRoomAsItArrives) {
    auto client = net::HttpClient::create(server.trust);
    ASSERT_TRUE(client.ok());
    const auto address_space_kib = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
        return 0L;
    };
    constexpr std::uint64_t kBound = 4ull * 1024 * 1024 * 1024;
    const net::RequestOptions options{60s, kBound, net::Redirects::AnyHost};
    // Once first, so that the threads and arenas a request makes exist.
    ASSERT_TRUE((*client)->get_whole(server.origin() + "bytes?size=65536", {}, options, nullptr, {}).ok());
    const long before = address_space_kib();
    long during = 0;
    auto answer = (*client)->get_whole(
        server.origin() + "bytes?size=65536", {}, options,
        [&](std::size_t, auto) { during = std::max(during, address_space_kib()); }, {});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->body.size(), 65536u);
    EXPECT_LT(during - before, 1024L * 1024) << "KiB of address space taken while the body arrived";
}

// Memory that runs out while a feed or a package is held fails that check
// with its own text, like any failed check, and the next check runs. (A
// length of 2^60 bytes, announced within a bound as large, stands in for an
// allocation that a strict overcommit or a memory limit refuses.)
TEST_F(UpdateCheck, MemoryThatRunsOutFailsTheCheckAndTheNextOneRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators end the process rather than throw";
#endif
    halyx_desktop::testing::RawTlsServer huge;
    ASSERT_EQ(huge.start(certs.path()), "");
    const std::string announced = "HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\nConnection: close\r\n\r\n";
    huge.answer("/latest.json", announced + "{");
    huge.answer("/package", announced + "#!");
    const std::string huge_origin = "https://localhost:" + std::to_string(huge.port());
    auto unbounded = source();
    unbounded.max_feed_bytes = std::numeric_limits<std::uint64_t>::max();
    unbounded.max_package_bytes = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::string feed_url;
        const char* text;
    };
    const Case cases[] = {
        {"the feed", huge_origin + "/latest.json", kCheckFailed},
        {"the package", server.origin() + "feed", kDownloadFailed},
    };
    server.set_feed(feed("0.5.0", huge_origin + "/package", signature()));
    for (const auto& c : cases) {
        make_ready("0.4.9", "older");
        unbounded.feed_url = c.feed_url;
        Status st = check_for_update(app, unbounded);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error(), c.text) << c.name;
        EXPECT_EQ(message(), c.text) << c.name;
        EXPECT_EQ(progress(), std::nullopt) << c.name;
        EXPECT_EQ(ready()->version, "0.4.9") << c.name;
    }
    // The lock was given back: the next check runs and finds the update.
    server.set_feed(feed("0.5.0", "pkg/plain", signature()));
    Status next = check_for_update(app, source());
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(message(), kReady050);
}

// The feed's address is the updater's only endpoint: its redirects stay on
// its host. The package is bound by its signature, so it may come from any
// https host.
TEST_F(UpdateCheck, FeedRedirectsStayOnTheFeedsHost) {
    struct Case {
        const char* feed_path;
        const char* package_path;
        bool ready;
    };
    const Case cases[] = {
        {"feed/here", "pkg/plain", true},
        {"feed/elsewhere", "pkg/plain", false},
        {"feed/via-here", "pkg/plain", false},
        {"feed", "pkg/elsewhere", true},
    };
    for (const auto& c : cases) {
        make_ready("0.4.9", "older");
        server.set_feed(feed("0.5.0", c.package_path, signature()));
        const int feeds_before = server.requests("/feed");
        auto redirected = source();
        redirected.feed_url = server.origin() + c.feed_path;
        Status st = check_for_update(app, redirected);
        ASSERT_TRUE(ready().has_value()) << c.feed_path;
        if (c.ready) {
            EXPECT_TRUE(st.ok()) << c.feed_path << ": " << st.error();
            EXPECT_EQ(ready()->version, "0.5.0") << c.feed_path;
            continue;
        }
        ASSERT_FALSE(st.ok()) << c.feed_path;
        EXPECT_EQ(st.error(), kCheckFailed) << c.feed_path;
        EXPECT_EQ(ready()->version, "0.4.9") << c.feed_path;
        // Refused before the other host was asked.
        EXPECT_EQ(server.requests("/feed"), feeds_before) << c.feed_path;
    }
}

// What is checked is what is asked for: each redirect is read once, by the
// client, so an answer that some other reading would take for no redirect at
// all is still held to the feed's host before anything leaves for another.
TEST_F(UpdateCheck, FeedRedirectsAreCheckedAsTheyAreFollowed) {
    halyx_desktop::testing::RawTlsServer feed_host;
    halyx_desktop::testing::RawTlsServer other_host;
    ASSERT_EQ(feed_host.start(certs.path()), "");
    ASSERT_EQ(other_host.start(certs.path()), "");
    const std::string elsewhere = "https://127.0.0.1:" + std::to_string(other_host.port()) + "/latest.json";
    other_host.answer("/latest.json", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string end = "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string the_feed = feed("0.5.0", "pkg/plain", signature());
    feed_host.answer("/here.json", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(the_feed.size()) +
                                       "\r\nConnection: close\r\n\r\n" + the_feed);
    struct Case {
        const char* name;
        std::string answer;
        bool ready;
    };
    const Case cases[] = {
        {"an empty Location before one to another host",
         "HTTP/1.1 302 Found\r\nLocation:\r\nLocation: " + elsewhere + end, false},
        {"two spaces before the status, to another host", "HTTP/1.1  302 Found\r\nLocation: " + elsewhere + end,
         false},
        {"two spaces before the status, on the feed's host", "HTTP/1.1  302 Found\r\nLocation: /here.json" + end,
         true},
    };
    for (const auto& c : cases) {
        make_ready("0.4.9", "older");
        feed_host.answer("/latest.json", c.answer);
        auto raw = source();
        raw.feed_url = "https://localhost:" + std::to_string(feed_host.port()) + "/latest.json";
        Status st = check_for_update(app, raw);
        EXPECT_EQ(other_host.connections(), 0) << c.name;
        ASSERT_TRUE(ready().has_value()) << c.name;
        if (c.ready) {
            EXPECT_TRUE(st.ok()) << c.name << ": " << st.error();
            EXPECT_EQ(ready()->version, "0.5.0") << c.name;
        } else {
            EXPECT_EQ(st.ok() ? "" : st.error(), kCheckFailed) << c.name;
            EXPECT_EQ(ready()->version, "0.4.9") << c.name;
        }
    }
}

// Whoever follows the redirects, the cookies and credentials of a request go
// only to the host and port it was first sent to.
TEST_F(UpdateCheck, RedirectsCarryCookiesOnlyToTheFirstHost) {
    halyx_desktop::testing::RawTlsServer first;
    halyx_desktop::testing::RawTlsServer other;
    ASSERT_EQ(first.start(certs.path()), "");
    ASSERT_EQ(other.start(certs.path()), "");
    const std::string end = "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string first_origin = "https://localhost:" + std::to_string(first.port());
    first.answer("/start", "HTTP/1.1 302 Found\r\nLocation: /again" + end);
    first.answer("/again", "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://localhost:" +
                               std::to_string(other.port()) + "/away" + end);
    other.answer("/away", "HTTP/1.1 302 Found\r\nLocation: " + first_origin + "/home" + end);
    first.answer("/home", "HTTP/1.1 204 No Content" + end);
    auto client = net::HttpClient::create(server.trust);
    ASSERT_TRUE(client.ok());
    auto answer = (*client)->get_whole(first_origin + "/start",
                                       {{"Cookie", "session=secret"}, {"Authorization", "Bearer token"}},
                                       net::RequestOptions{10s, std::nullopt, net::Redirects::AnyHost}, nullptr, {});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->head.status, 204);
    const auto at_first = first.requests();
    const auto at_other = other.requests();
    ASSERT_EQ(at_first.size(), 3u);
    ASSERT_EQ(at_other.size(), 1u);
    for (const auto& request : at_first) {
        EXPECT_NE(request.find("Cookie: session=secret\r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("Authorization: Bearer token\r\n"), std::string::npos) << request;
    }
    EXPECT_EQ(at_other[0].find("Cookie"), std::string::npos) << at_other[0];
    EXPECT_EQ(at_other[0].find("Authorization"), std::string::npos) << at_other[0];
}

TEST_F(UpdateCheck, ProgressFollowsTheAnnouncedLength) {
    server.set_feed(feed("0.5.0", "pkg/paused", signature()));
    auto running = std::async(std::launch::async, [&] { return check_for_update(app, source()); });
    // Half the package has arrived and the rest is held back.
    ASSERT_TRUE(wait_until([&] { return progress() == std::optional<std::uint8_t>(50); }, 10s))
        << "progress " << (progress() ? int(*progress()) : -1);
    EXPECT_EQ(message(), "Downloading Halyx 0.5.0…");

    // Meanwhile a second check and an install are refused at once.
    Status second = check_for_update(app, source());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "An update check is already running");
    Status install = install_ready_update(app);
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error(), "Wait for the update check to finish");
    EXPECT_EQ(message(), "Downloading Halyx 0.5.0…");

    server.release();
    Status st = running.get();
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(progress(), std::nullopt);
    EXPECT_EQ(message(), kReady050);
}

TEST_F(UpdateCheck, DownloadsReportEveryChunkWithTheAnnouncedTotal) {
    auto client = net::HttpClient::create(server.trust);
    ASSERT_TRUE(client.ok());
    struct Case {
        const char* path;
        std::optional<std::uint64_t> total;
        std::optional<std::uint8_t> last;
    };
    const Case cases[] = {
        {"pkg/plain", kPackage.size(), 100},
        {"pkg/chunked", std::nullopt, std::nullopt},
        {"pkg/short-length", kPackage.size() / 2, 100},  // more than announced shows 100
    };
    for (const auto& c : cases) {
        std::uint64_t received = 0;
        std::vector<std::optional<std::uint64_t>> totals;
        std::optional<std::uint8_t> last;
        auto answer = (*client)->get_whole(server.origin() + c.path, {}, net::RequestOptions{10s, std::nullopt, net::Redirects::AnyHost},
                                           [&](std::size_t length, std::optional<std::uint64_t> total) {
                                               received += length;
                                               totals.push_back(total);
                                               last = download_progress(received, total);
                                           },
                                           {});
        ASSERT_TRUE(answer.ok()) << c.path << ": " << answer.error();
        EXPECT_EQ(answer->body, kPackage) << c.path;
        EXPECT_EQ(received, kPackage.size()) << c.path;
        ASSERT_FALSE(totals.empty()) << c.path;
        for (const auto& t : totals) EXPECT_EQ(t, c.total) << c.path;
        EXPECT_EQ(last, c.last) << c.path;
    }
}

TEST_F(UpdateCheck, SlowServersRunIntoTheTimeLimits) {
    auto limited = source();
    limited.check_limit = 500ms;
    limited.download_limit = 800ms;

    server.delay_feed(5s);
    server.set_feed(feed("0.5.0", "pkg/plain", signature()));
    auto started = std::chrono::steady_clock::now();
    Status check = check_for_update(app, limited);
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error(), kCheckFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

    // The feed itself is quick here; its own limit is a generous one, so a
    // loaded machine (the sanitizer run) still gets it in time.
    server.delay_feed(0ms);
    server.set_feed(feed("0.5.0", "pkg/slow", signature()));
    limited.check_limit = 10s;
    started = std::chrono::steady_clock::now();
    Status download = check_for_update(app, limited);
    ASSERT_FALSE(download.ok());
    EXPECT_EQ(download.error(), kDownloadFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_FALSE(ready().has_value());
}

// A server stopped as soon as it was started ends: start returns only once it
// listens, so the stop reaches it. The rounds run on a thread of their own,
// which is left behind should it hang, so the test fails rather than hangs.
// A thread that ended in time is joined: it still removes its folder and
// frees its TLS state after it answers, and the process must not exit
// under it.
TEST(UpdateServerLife, AStopRightAfterTheStartEnds) {
    auto rounds = std::make_shared<std::atomic<int>>(0);
    std::promise<std::string> ended;
    auto outcome = ended.get_future();
    std::thread runner([rounds, ended = std::move(ended)]() mutable {
        TempDir certs;
        for (; *rounds < 50; ++*rounds) {
            UpdateServer server;
            if (std::string error = server.start(certs.path()); !error.empty()) {
                ended.set_value(error);
                return;
            }
            server.stop();
        }
        ended.set_value("");
    });
    if (outcome.wait_for(60s) != std::future_status::ready) {
        runner.detach();
        FAIL() << "a stop hung after " << *rounds << " rounds";
    }
    runner.join();
    EXPECT_EQ(outcome.get(), "");
}
