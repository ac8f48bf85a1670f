// Throughput of the event framer: a stream of batches cut into chunks of the
// sizes libcurl hands out, a mixed 8 MiB stream (framing and batch decoding,
// and decoding alone), and a frame that never ends up to the buffer limit.
//   halyx_bench_framer
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "stream/framer.h"

using namespace halyx_desktop::stream;

namespace {

// Wall time since start, in seconds, as a double.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pushes the stream through a new framer in chunks; the number of batches, or
// none when the framer refused the stream.
std::optional<std::size_t> push_in_chunks(const std::string& stream, std::size_t chunk_size) {
    // A new framer per call means no buffered bytes carry over between rounds. substr clamps the
    // last chunk: a 10-byte stream in 4-byte chunks is pushed as 4, 4 and 2 bytes. The count adds
    // the batches each push returns.
    EventFramer framer;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk_size) {
        auto out = framer.push(std::string_view(stream).substr(pos, chunk_size));
        if (!out) {
            std::fprintf(stderr, "unexpected failure: %s\n", out.error().c_str());
            return std::nullopt;
        }
        count += out->size();
    }
    return count;
}

void batches(std::size_t chunk_size) {
    // One event with five notifications, repeated until the stream reaches 64 MiB. The stream ends
    // on a whole event, so no bytes stay unframed.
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

    // Only pushing is timed; building the stream is not.
    const auto start = std::chrono::steady_clock::now();
    auto pushed = push_in_chunks(stream, chunk_size);
    if (!pushed) return;
    const std::size_t count = *pushed;
    const double s = seconds_since(start);
    // MB/s divides by 10^6 bytes, not by 2^20.
    std::printf("batches, %6zu-byte chunks: %8.1f MB/s, %9.0f batches/s\n", chunk_size,
                stream.size() / s / 1e6, count / s);
}

// One event of the mixed stream: batches of 0 to 40 notifications with and
// without bodies and links, texts in several scripts, keep-alive comments,
// event/id fields, two data lines in one event, and CR LF line ends.
std::string mixed_event(std::mt19937& random, int serial) {
    // Seven titles, matching pick(7) below. Several are multi-byte UTF-8.
    static const char* const kTitles[] = {
        "Review requested", "Kommentar hinzugefügt", "Échéance demain", "新しいコメント",
        "Задача назначена", "Build failed on main 🚨", "A title that goes on for quite a while, as some do"};
    // Returns a value from 0 to n − 1 from the shared generator, so every call moves the sequence
    // on.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto batch = [&] {
        const int kind = pick(10);
        // kind 0–5 (6 in 10) gives one notification, 6–8 gives 2 to 6, and 9 gives 20 to 40.
        const int count = kind < 6 ? 1 : kind < 9 ? 2 + pick(5) : 20 + pick(21);
        std::string json = "{\"audience\":\"org:" + std::to_string(pick(3)) + "\",\"unreadCount\":" +
                           std::to_string(pick(200)) + ",\"notifications\":[";
        for (int i = 0; i < count; ++i) {
            if (i) json += ',';
            json += "{\"id\":\"" + std::to_string(serial) + "-" + std::to_string(i) + "\",\"title\":\"" +
                    kTitles[pick(7)] + "\"";
            // A body in 3 of 4 notifications, with escaped quotes. A link in 2 of 3.
            if (pick(4)) json += ",\"body\":\"Some body text that says what happened, \\\"quoted\\\".\"";
            if (pick(3)) json += ",\"href\":\"/portal/items/" + std::to_string(pick(1000)) + "\"";
            json += '}';
        }
        return json + "]}";
    };
    // One in eight events is a keep-alive comment. One in eight has two data lines, one in eight
    // ends its data line with CR LF, and one in eight has event and id fields. The other four in
    // eight are a plain data line.
    switch (pick(8)) {
        case 0: return ": keep-alive\n\n";
        case 1: return "data: " + batch() + "\ndata: " + batch() + "\n\n";
        case 2: return "data: " + batch() + "\r\n\n";
        case 3: return "event: batch\nid: " + std::to_string(serial) + "\ndata: " + batch() + "\n\n";
        default: return "data: " + batch() + "\n\n";
    }
}

// Takes the upper middle value for an even count. With kRounds at 7 it is index 3, the exact
// middle.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void mixed(const std::vector<std::string>& events, const std::string& stream, std::size_t batches_in_stream) {
    constexpr int kRounds = 7;
    // Each chunk size runs kRounds times. Every round must yield exactly the batch count found by
    // decoding events one by one, or the test stops.
    for (std::size_t chunk_size : {16, 512, 16384}) {
        std::vector<double> times;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            auto pushed = push_in_chunks(stream, chunk_size);
            if (!pushed) return;
            const std::size_t count = *pushed;
            times.push_back(seconds_since(start));
            if (count != batches_in_stream) {
                std::fprintf(stderr, "expected %zu batches, got %zu\n", batches_in_stream, count);
                return;
            }
        }
        const double s = median(times);
        std::printf("mixed 8 MiB, %6zu-byte chunks: %8.1f MB/s, %9.0f batches/s (median of %d)\n", chunk_size,
                    stream.size() / s / 1e6, batches_in_stream / s, kRounds);
    }
    // Decoding alone, on events already cut: what framing leaves to the JSON reader.
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t count = 0;
        // The dereference relies on mixed_stream having decoded each event without failure first.
        // The rate uses the whole stream's size, including the bytes framing removes.
        for (const auto& event : events) count += decode_event(event)->size();
        times.push_back(seconds_since(start));
        if (count != batches_in_stream) return;
    }
    const double s = median(times);
    std::printf("mixed 8 MiB, decoding cut events only: %8.1f MB/s, %9.0f batches/s (median of %d)\n",
                stream.size() / s / 1e6, batches_in_stream / s, kRounds);
}

void mixed_stream() {
    // A fixed seed makes the same stream on every run, so results can be compared.
    std::mt19937 random(20261214);
    std::vector<std::string> events;
    std::string stream;
    // Stops after the first event that takes the stream to 8 MiB or more, so the stream runs
    // slightly over.
    for (int serial = 0; stream.size() < 8 * 1024 * 1024; ++serial) {
        events.push_back(mixed_event(random, serial));
        stream += events.back();
    }
    // The expected batch count comes from decoding each event alone. Framing the joined stream
    // must give the same total.
    std::size_t batches = 0;
    for (const auto& event : events) {
        auto decoded = decode_event(event);
        if (!decoded) {
            std::fprintf(stderr, "bad event in the mix: %s\n", decoded.error().c_str());
            return;
        }
        batches += decoded->size();
    }
    std::printf("mixed stream: %zu bytes, %zu events, %zu batches\n", stream.size(), events.size(), batches);
    mixed(events, stream, batches);
}

// Chunks with no line end are pushed until push fails at the framer's buffer limit. The loop
// depends on that failure to end. Each of the 20 rounds uses a new framer, and the time per round
// is printed in milliseconds.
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
    // Runs the chunked-batch tests from 1-byte to 16 KiB chunks, then the mixed stream, then the
    // endless-frame test.
    for (std::size_t size : {1, 16, 512, 16384}) batches(size);
    mixed_stream();
    for (std::size_t size : {512, 16384}) endless_frame(size);
}
