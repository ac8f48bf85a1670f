// The HTTP client takes its proxy from the system's settings as GLib reads
// them, for each request: here a small CONNECT proxy named the way GLib
// (and not libcurl) reads it for an https address, through http_proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/system_proxy.h"
#include "standin/certificates.h"
#include "standin/standin.h"
#include "support/files.h"

using namespace halyx_desktop;

namespace {

// Answers CONNECT requests for loopback ports and relays the bytes; records
// the target of each.
class ConnectProxy {
public:
    // Binds to loopback with port 0 so the kernel picks a free port, then reads that port back
    // with getsockname. On any failure it returns with port_ still 0 and no accepting thread,
    // which the test rejects.
    ConnectProxy() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    // `stopping_` makes each relay leave within one 100 ms poll. Shutting down the listening
    // socket makes accept4 fail, so accept_loop returns. The accepting thread is joined before
    // relays_ is read, because only that thread appends to relays_, and it does so without a lock.
    ~ConnectProxy() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (accepting_.joinable()) accepting_.join();
        for (auto& t : relays_) t.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    void accept_loop() {
        for (;;) {
            // Each connection gets its own thread. The first failed accept ends the loop, and that
            // failure is how shutdown stops it.
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            relays_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int client) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
        const auto space = head.find(' ');
        const auto end = head.find(' ', space + 1);
        // The text between the first two spaces: "CONNECT localhost:4443 HTTP/1.1" gives
        // "localhost:4443". It is recorded even when the request is not a CONNECT.
        const std::string target = head.substr(space + 1, end - space - 1);
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
        }
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Only the port after the last colon is used; every tunnel goes to loopback, whatever host
        // was named.
        addr.sin_port = htons(static_cast<uint16_t>(std::atoi(target.substr(target.rfind(':') + 1).c_str())));
        // Only CONNECT requests whose upstream connection succeeds are answered; any other request
        // is closed without a reply.
        if (head.rfind("CONNECT ", 0) == 0 &&
            ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            if (::write(client, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size())) relay(client, upstream);
        }
        ::close(upstream);
        ::close(client);
    }
    void relay(int a, int b) {
        char buffer[16384];
        while (!stopping_) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(fds, 2, 100) < 0) return;
            for (int i = 0; i < 2; ++i) {
                // POLLHUP is included so that a closed side reads 0 bytes, which ends the relay.
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                // Ends on an error, end of file or short write; the caller then closes both
                // sockets.
                if (n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n) return;
            }
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accepting_;
    std::vector<std::thread> relays_;  // joined at the end
    std::mutex mutex_;
    std::vector<std::string> targets_;
};

// Sets the proxy environment for the test and restores it afterwards.
class ProxyEnvironment {
public:
    // Saves each proxy variable that is set, then unsets all of them, so the test starts with no
    // proxy in the environment.
    ProxyEnvironment() {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            ::unsetenv(name);
        }
    }
    ~ProxyEnvironment() {
        // Unsets every name first, which removes any value the test set, then restores the saved
        // values.
        for (const char* name : kNames) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

long get_status(net::HttpClient& client, const std::string& url) {
    auto transfer = client.get(url, {}, {});
    // -1 when the request cannot be started or no head arrives.
    if (!transfer) return -1;
    auto head = (*transfer)->head();
    return head ? head->status : -1;
}

}  // namespace

TEST(HttpClientProxy, EachRequestTakesTheProxyTheSystemNamesForIt) {
    halyx_desktop::testing::TempDir certs;
    halyx_standin::StandIn service;
    ASSERT_EQ(service.start(certs.path()), "");
    ConnectProxy proxy;
    ASSERT_GT(proxy.port(), 0);
    ProxyEnvironment environment;
    auto client = net::HttpClient::create(halyx_standin::read_text(service.trust_file()));
    ASSERT_TRUE(client.ok()) << client.error();
    const std::string session = service.origin() + "api/auth/get-session";
    // What the proxy must record: the service's host and port as the client asked for them.
    const std::string target = "localhost:" + std::to_string(service.port());

    // GLib applies http_proxy to https addresses too (libcurl alone would not).
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    EXPECT_EQ(get_status(**client, session), 200);
    // A single recorded target shows that the request went through the proxy.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{target});

    // The next request asks again: without a proxy it goes straight to the service.
    ::unsetenv("http_proxy");
    EXPECT_EQ(get_status(**client, session), 200);
    // The list is unchanged, which shows the second request bypassed the proxy.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{target});

    // The client is reset before the service stops, as in the stream fixture's TearDown.
    client->reset();
    service.stop();
}

TEST(HttpClientProxy, TheResolversAnswerBecomesLibcurlsProxy) {
    struct Case {
        std::vector<std::string> answer;
        // An empty string means a direct connection.
        std::optional<std::string> proxy;  // none: the request fails
    };
    const Case cases[] = {
        {{"direct://"}, ""},
        {{"http://proxy.example:3128", "direct://"}, "http://proxy.example:3128"},
        {{"https://proxy.example:443"}, "https://proxy.example:443"},
        // The proxy resolves host names, as with GLib's own SOCKS5 client.
        {{"socks5://127.0.0.1:1080"}, "socks5h://127.0.0.1:1080"},
        {{"socks4a://127.0.0.1:1080"}, "socks4a://127.0.0.1:1080"},
        // A kind libcurl cannot use is passed over for the next.
        {{"ftp://proxy.example:21", "direct://"}, ""},
        {{"ftp://proxy.example:21"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto proxy = net::curl_proxy_from(c.answer);
        EXPECT_EQ(proxy.ok(), c.proxy.has_value()) << (c.answer.empty() ? "" : c.answer[0]);
        if (proxy && c.proxy) {
            EXPECT_EQ(*proxy, *c.proxy);
        }
    }
}
