// A TLS server on a loopback port that writes exactly the bytes given for a
// path and then closes the connection: for answers that no HTTP server
// library would write. It counts every connection it takes, whether or not a
// request follows, and keeps the requests it read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin/certificates.h"

namespace halyx_desktop::testing {

class RawTlsServer {
public:
    // With the stand-in's certificates in cert_dir (made unless there). An
    // empty text when it listens, else why not.
    std::string start(const std::filesystem::path& cert_dir) {
        std::string error;
        auto certs = halyx_standin::ensure_certificates(cert_dir, error);
        if (!certs) return error;
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certs->server_cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, certs->server_key.c_str(), SSL_FILETYPE_PEM) != 1)
            return "cannot load the server certificate";
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return "cannot listen";
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
        return {};
    }
    void stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            ::shutdown(listener_, SHUT_RDWR);  // ends the waiting accept
            thread_.join();
        }
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        if (ctx_) SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    ~RawTlsServer() { stop(); }

    int port() const { return port_; }
    // What a request for path is answered with; anything else gets a 404.
    void answer(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(bytes);
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            timeval patience{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                // "GET /path HTTP/1.1"
                const auto start = request.find(' ') + 1;
                const std::string path = request.substr(start, request.find(' ', start) - start);
                std::string bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                    if (auto found = answers_.find(path); found != answers_.end()) bytes = found->second;
                }
                SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> answers_;
    int connections_ = 0;
    std::vector<std::string> requests_;
};

}  // namespace halyx_desktop::testing
