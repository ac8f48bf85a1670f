// Throughput of the event framer: a stream of batches cut into chunks of the
// sizes libcurl hands out, and a frame that never ends up to the buffer limit.
//   halyx_bench_framer
#include <chrono>
#include <cstdio>
#include <string>

#include "stream/framer.h"

using namespace halyx_desktop::stream;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void batches(std::size_t chunk_size) {
    std::string event =
        "event: batch\ndata: {\"audience\":\"org:1\",\"unreadCount\":12,\"notifications\":[";
    for (int i = 0; i < 5; ++i) {
        if (i) event += ',';
        event += "{\"id\":\"n" + std::to_string(i) +
                 "\",\"title\":\"A title of a usual length\",\"body\":\"Some body text that says what "
                 "happened.\",\"href\":\"/portal/items/" +
                 std::to_string(i) + "\"}";
    }
    event += "]}\n\n";
    std::string stream;
    while (stream.size() < 64 * 1024 * 1024) stream += event;

    EventFramer framer;
    std::size_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk_size) {
        auto out = framer.push(std::string_view(stream).substr(pos, chunk_size));
        if (!out) {
            std::fprintf(stderr, "unexpected failure: %s\n", out.error().c_str());
            return;
        }
        count += out->size();
    }
    const double s = seconds_since(start);
    std::printf("batches, %6zu-byte chunks: %8.1f MB/s, %9.0f batches/s\n", chunk_size,
                stream.size() / s / 1e6, count / s);
}

void endless_frame(std::size_t chunk_size) {
    const std::string chunk(chunk_size, 'x');
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    for (; rounds < 20; ++rounds) {
        EventFramer framer;
        while (framer.push(chunk)) {
        }
    }
    const double s = seconds_since(start);
    std::printf("frame without separator to the limit, %6zu-byte chunks: %7.2f ms each\n", chunk_size,
                s / rounds * 1e3);
}

}  // namespace

int main() {
    for (std::size_t size : {1, 16, 512, 16384}) batches(size);
    for (std::size_t size : {512, 16384}) endless_frame(size);
}
