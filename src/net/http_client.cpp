#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "core/certificates.h"
#include "net/system_proxy.h"

namespace halyx_desktop::net {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kIdleConnectionSeconds = 90;
// The socket, libcurl's own timers (curl_multi_poll honours them) and the
// stop's wake-up end every wait, so this bound is only a backstop: a shorter
// one would wake an idle stream for nothing.
constexpr int kPollMillis = 10 * 60 * 1000;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    }
    return true;
}

// Control characters (other than tab) would let a value start a header of its own.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The announced body length: Content-Length when it is a plain decimal number.
std::optional<std::uint64_t> content_length(const ResponseHead& head) {
    const auto value = head.header("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

// The parts of an address as libcurl reads them, the reading its requests go by.
struct Address {
    std::string scheme;
    std::string host;
    std::string port;
};

std::optional<Address> address_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string copy = text;
        curl_free(text);
        return copy;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Address{*scheme, *host, *port};
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equal_ignoring_case(h.name, name)) return h.value;
    return std::nullopt;
}

std::vector<std::string> ResponseHead::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& h : headers)
        if (equal_ignoring_case(h.name, name)) values.push_back(h.value);
    return values;
}

// ---- the shared part: connection pool, name lookups, TLS sessions ----------

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::string ca_pem;

    ~Shared() {
        if (share) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::string_view extra_pem) {
    global_init();
    auto shared = std::make_shared<Shared>();
    shared->share = curl_share_init();
    if (!shared->share) return fail("could not create the connection pool");
    bool ok = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) return fail("could not set up the connection pool");
    shared->ca_pem = std::string(embedded_ca_bundle());
    if (!extra_pem.empty()) {
        shared->ca_pem += '\n';
        shared->ca_pem += extra_pem;
    }
    if (shared->ca_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return fail("no trusted certificates");
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

HttpClient::HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

// ---- one transfer -------------------------------------------------------------

struct Transfer::State {
    std::shared_ptr<HttpClient::Shared> shared;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool added = false;  // easy is in multi
    // The request headers for the host and port first asked, and for any
    // other (without Cookie and Authorization).
    curl_slist* request_headers = nullptr;
    curl_slist* elsewhere_headers = nullptr;
    std::stop_token stop;
    std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;
    std::optional<std::uint64_t> max_body;
    Redirects redirects = Redirects::AnyHost;
    Address first;  // the address first asked for
    long redirects_followed = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;

    ResponseHead pending;  // the answer whose headers are being received
    bool pending_redirect = false;  // a 3xx answer: whether it leads on is known at its end
    ResponseHead final;
    bool head_complete = false;
    std::deque<std::string> chunks;
    std::uint64_t body_bytes = 0;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool was_stopped = false;
    // Why the transfer was cut off by us rather than ended by libcurl.
    std::optional<std::string> refusal;

    ~State() {
        wake_on_stop.reset();
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (request_headers) curl_slist_free_all(request_headers);
        if (elsewhere_headers) curl_slist_free_all(elsewhere_headers);
    }

    // Returned from a callback, anything but the length given ends the transfer.
    static constexpr size_t kCutOff = 0;
    // Short enough to need no allocation when memory has run out.
    static constexpr const char* kOutOfMemory = "out of memory";

    // Sends the request for url. libcurl follows no redirect itself: each one
    // comes back here, is checked and then asked for, so what is checked is
    // what is requested.
    Status request(const std::string& url, const Address& address) {
        if (added) {
            curl_multi_remove_handle(multi, easy);
            added = false;
        }
        long limit = 0;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
            limit = static_cast<long>(left.count());
        }
        // The system's proxy for this address, asked afresh for every
        // request; its answer is the only one (libcurl's own reading of the
        // environment is switched off).
        auto proxy = curl_proxy_for(url, stop);
        if (!proxy) return fail(proxy.error());
        const bool first_origin = equal_ignoring_case(address.host, first.host) && address.port == first.port;
        const bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                        curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str()) == CURLE_OK &&
                        curl_easy_setopt(easy, CURLOPT_HTTPHEADER,
                                         first_origin ? request_headers : elsewhere_headers) == CURLE_OK &&
                        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit) == CURLE_OK;
        if (!ok) return fail("could not set up the transfer");
        pending = ResponseHead{};
        pending_redirect = false;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail("could not start the transfer");
        added = true;
        return success();
    }

    // At the end of a 3xx answer: asks for the address it leads to, when
    // that may be followed; an answer that leads nowhere is the final one.
    void follow() {
        char* location = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
            final = std::move(pending);
            head_complete = true;
            done = true;
            return;
        }
        const std::string next = location;
        const auto address = address_of(next);
        if (redirects_followed == kMaxRedirects) {
            result = CURLE_TOO_MANY_REDIRECTS;
        } else if (!address || !equal_ignoring_case(address->scheme, "https")) {
            refusal = "a redirect leaves https";
        } else if (redirects == Redirects::SameHost && !equal_ignoring_case(address->host, first.host)) {
            refusal = "a redirect leaves the host";
        } else if (Status st = request(next, *address); !st) {
            refusal = st.error();
        } else {
            ++redirects_followed;
            return;
        }
        done = true;
    }

    // Headers of every answer pass here, those of redirects and interim
    // answers included; only the final answer's are kept. The status is
    // libcurl's own reading of the status line.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<State*>(user);
        const size_t n = size * count;
        try {
            return self->take_header_line(std::string_view(data, n));
        } catch (const std::bad_alloc&) {
            self->refusal = kOutOfMemory;
            return kCutOff;
        }
    }

    size_t take_header_line(std::string_view line) {
        const size_t n = line.size();
        if (head_complete || pending_redirect) return n;  // trailers
        if (line.rfind("HTTP/", 0) == 0) {
            pending = ResponseHead{};
            return n;
        }
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            pending.status = status;
            if (status >= 100 && status < 200) return n;
            if (status >= 300 && status < 400) {
                pending_redirect = true;
                return n;
            }
            // The answer has come, but its body is refused on its announced
            // length, before any of it is read.
            final = std::move(pending);
            head_complete = true;
            const auto length = content_length(final);
            if (max_body && length && *length > *max_body) {
                refusal = too_large(*max_body);
                return kCutOff;
            }
            return n;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !pending.headers.empty()) {
            auto& last = pending.headers.back().value;
            last += ' ';
            last += trim(line);
            return n;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        pending.headers.push_back(
            Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<State*>(user);
        const size_t n = size * count;
        // A redirect's body is not kept, as libcurl does not keep it either.
        if (self->pending_redirect) return n;
        if (!self->head_complete) {
            self->final = std::move(self->pending);
            self->head_complete = true;
        }
        if (self->max_body && n > *self->max_body - self->body_bytes) {
            self->refusal = too_large(*self->max_body);
            return kCutOff;
        }
        try {
            if (n > 0) self->chunks.emplace_back(data, n);
        } catch (const std::bad_alloc&) {
            self->refusal = kOutOfMemory;
            return kCutOff;
        }
        self->body_bytes += n;
        return n;
    }

    static std::string too_large(std::uint64_t max_body) {
        return "the answer is larger than " + std::to_string(max_body) + " bytes";
    }

    // The failure of an ended transfer.
    std::string failure() const {
        if (refusal) return *refusal;
        return curl_easy_strerror(result == CURLE_OK ? CURLE_GOT_NOTHING : result);
    }

    // Runs the transfer until ready() holds, it ends, or the stop token fires.
    bool drive(const std::function<bool()>& ready) {
        for (;;) {
            if (ready() || done) return true;
            if (stop.stop_requested()) {
                was_stopped = true;
                return false;
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
                result = msg->data.result;
                if (result == CURLE_OK && pending_redirect) {
                    follow();
                } else {
                    done = true;
                }
            }
            if (ready() || done) return true;
            curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
        }
    }
};

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfer::~Transfer() = default;

bool Transfer::stopped() const { return state_->was_stopped; }

Result<ResponseHead> Transfer::head() {
    auto& s = *state_;
    if (!s.drive([&] { return s.head_complete; })) return fail("the request was abandoned");
    if (s.head_complete) return s.final;
    return fail(s.failure());
}

Result<std::optional<std::string>> Transfer::next_chunk() {
    auto& s = *state_;
    if (!s.drive([&] { return !s.chunks.empty(); })) return fail("the request was abandoned");
    if (!s.chunks.empty()) {
        std::string chunk = std::move(s.chunks.front());
        s.chunks.pop_front();
        return std::optional<std::string>(std::move(chunk));
    }
    if (s.result != CURLE_OK) return fail(s.failure());
    return std::optional<std::string>();
}

Result<std::string> Transfer::read_all() {
    std::string body;
    for (;;) {
        auto chunk = next_chunk();
        if (!chunk) return fail(chunk.error());
        if (!*chunk) return body;
        body += **chunk;
    }
}

Result<std::unique_ptr<Transfer>> HttpClient::get(const std::string& url, const std::vector<Header>& headers,
                                                  std::stop_token stop, const RequestOptions& options) {
    auto state = std::make_unique<Transfer::State>();
    state->shared = shared_;
    state->stop = stop;
    state->max_body = options.max_body;
    state->redirects = options.redirects;
    if (options.time_limit) state->deadline = std::chrono::steady_clock::now() + *options.time_limit;
    auto address = address_of(url);
    if (!address) return fail("the address is not valid");
    state->first = *address;

    // Our own headers only: drop the ones libcurl would add. Like libcurl,
    // no host but the first one asked gets the cookies or credentials.
    bool has_accept = false;
    auto append = [](curl_slist*& list, const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next) list = next;
        return next != nullptr;
    };
    for (const auto& h : headers) {
        if (!valid_header_name(h.name) || !valid_header_value(h.value))
            return fail("a request header is not valid");
        if (equal_ignoring_case(h.name, "Accept")) has_accept = true;
        std::string line = h.name + ": " + h.value;
        if (h.value.empty()) line = h.name + ";";  // libcurl's way to send an empty value
        const bool credential = equal_ignoring_case(h.name, "Cookie") || equal_ignoring_case(h.name, "Authorization");
        if (!append(state->request_headers, line) || (!credential && !append(state->elsewhere_headers, line)))
            return fail("out of memory");
    }
    if (!has_accept && (!append(state->request_headers, "Accept:") || !append(state->elsewhere_headers, "Accept:")))
        return fail("out of memory");

    state->multi = curl_multi_init();
    state->easy = curl_easy_init();
    if (!state->multi || !state->easy) return fail("could not create a transfer");
    CURL* e = state->easy;
    curl_blob ca{const_cast<char*>(shared_->ca_pem.data()), shared_->ca_pem.size(), CURL_BLOB_NOCOPY};
    const bool ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                    // Redirects are followed by the transfer itself (Transfer::State::follow).
                    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_NOPROXY, "") == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
                    // Only the compiled-in roots: no system file or directory.
                    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::State::on_header) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_HEADERDATA, state.get()) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::State::on_body) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_WRITEDATA, state.get()) == CURLE_OK;
    if (!ok) return fail("could not set up the transfer");
    if (Status st = state->request(url, *address); !st) return fail(st.error());

    CURLM* multi = state->multi;
    state->wake_on_stop.emplace(stop, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
    return std::unique_ptr<Transfer>(new Transfer(std::move(state)));
}

Result<Response> HttpClient::get_whole(const std::string& url, const std::vector<Header>& headers,
                                       const RequestOptions& options, const Progress& progress,
                                       std::stop_token stop) {
    auto transfer = get(url, headers, stop, options);
    if (!transfer) return fail(transfer.error());
    auto head = (*transfer)->head();
    if (!head) return fail(head.error());
    const auto total = content_length(*head);
    Response response{*head, {}};
    std::string& body = response.body;
    try {
        // Within a bound, room for the announced length is taken at once, so
        // that a body of that length is never copied while it grows (a body
        // refused on its announced length never comes, and gets none).
        // Without a length the body grows as it arrives, by doubling but never
        // past the bound: room for the whole bound at once would be taken from
        // memory that a strict overcommit or a memory limit may not grant.
        if (options.max_body && total && *total <= *options.max_body) body.reserve(*total);
        for (;;) {
            auto chunk = (*transfer)->next_chunk();
            if (!chunk) return fail(chunk.error());
            if (!*chunk) break;
            if (progress) progress((*chunk)->size(), total);
            const std::uint64_t needed = body.size() + (*chunk)->size();
            if (options.max_body && needed > body.capacity())
                body.reserve(std::min<std::uint64_t>(std::max<std::uint64_t>(2 * body.capacity(), needed),
                                                     *options.max_body));
            body += **chunk;
        }
    } catch (const std::bad_alloc&) {
        return fail(Transfer::State::kOutOfMemory);
    }
    return response;
}

}  // namespace halyx_desktop::net
