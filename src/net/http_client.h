// The HTTP client of the notification stream, on libcurl.
//
// One client serves every request: its connections, name lookups and TLS
// sessions are shared, so a reconnect reuses an idle connection. libcurl's
// shared connection cache is not safe for transfers running at the same time
// on different threads, so a client runs one transfer at a time (the stream
// task's requests follow each other); a task with requests of its own makes
// its own client. A transfer ends when the server ends it, when it fails, when
// its time limit (none unless given) runs out, or when its stop token is
// triggered (a blocked transfer notices at once).
// TLS is verified against the compiled-in roots plus any extra PEM
// certificates the client was created with; each request goes through the
// proxy the system's settings name for its address (net/system_proxy.h);
// redirects are followed up to 10 times, to https only (and, when the request
// asks for it, only to the host it was sent to). The client follows them
// itself, from libcurl's reading of each answer (its status and the address
// it leads to), and checks each address before it is asked for: libcurl
// follows none on its own. Cookie and Authorization headers go only to the
// host and port first asked. A redirect's body is not kept. A request may
// bound the final answer's body: an announced length above the bound is
// refused before any of the body is read (the head is still handed on;
// reading the body fails), and a body that grows past it is cut off at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halyx_desktop::net {

struct Header {
    std::string name;
    std::string value;
};

// The status and headers of the final answer (after redirects).
struct ResponseHead {
    long status = 0;
    std::vector<Header> headers;  // in the order they came, values trimmed

    // The first value of the header, matched without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;
};

// A whole answer: the final head and the body.
struct Response {
    ResponseHead head;
    std::string body;
};

// Called once per received piece of the body with its length and the total
// length the server announced (Content-Length), if it announced one.
using Progress = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Where a request's redirects may lead: always to https only.
enum class Redirects {
    AnyHost,   // any host
    SameHost,  // only the host of the address asked for (any port)
};

struct RequestOptions {
    // Bounds the whole transfer, from connecting to the body's end.
    std::optional<std::chrono::milliseconds> time_limit;
    // The most bytes the final answer's body may have; get_whole sets aside
    // room for an announced length within it, and otherwise lets the body
    // grow as it arrives.
    std::optional<std::uint64_t> max_body;
    Redirects redirects = Redirects::AnyHost;
};

class HttpClient;

// One GET request. head() waits for the answer's headers; next_chunk() then
// hands out the body as it arrives. Dropping it abandons the transfer.
class Transfer {
public:
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The answer's headers, or a failure when the request could not be sent
    // or no answer arrived (or the stop token was triggered: see stopped()).
    Result<ResponseHead> head();
    // The next piece of the body; none at its normal end; a failure when
    // reading fails or the stop token was triggered.
    Result<std::optional<std::string>> next_chunk();
    // Reads the rest of the body.
    Result<std::string> read_all();

    bool stopped() const;

    struct State;

private:
    friend class HttpClient;
    explicit Transfer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class HttpClient {
public:
    // extra_pem: further certificates to trust besides the compiled-in roots.
    static Result<std::shared_ptr<HttpClient>> create(std::string_view extra_pem = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts a GET with exactly these request headers (the client adds none
    // of its own). Header values with control characters are refused before
    // anything is sent.
    Result<std::unique_ptr<Transfer>> get(const std::string& url, const std::vector<Header>& headers,
                                          std::stop_token stop, const RequestOptions& options = {});

    // A GET read to its end, whatever the status; progress (if given) sees
    // every piece of the body as it arrives. Memory that runs out while the
    // answer is held fails the request ("out of memory").
    Result<Response> get_whole(const std::string& url, const std::vector<Header>& headers,
                               const RequestOptions& options, const Progress& progress, std::stop_token stop);

    struct Shared;

private:
    explicit HttpClient(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace halyx_desktop::net
