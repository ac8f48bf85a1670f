// The event framer cuts the same events from the same bytes however the body
// is split into chunks: every chunking gives the batches of the events up to
// the first bad one, and the same failure text.
#include <optional>
#include <vector>

#include "fuzz.h"
#include "stream/framer.h"

using namespace halyx_desktop;
using fuzz::expect;

namespace {

struct Outcome {
    std::vector<service::Batch> batches;
    std::optional<std::string> failure;
    std::size_t buffered = 0;
};

Outcome feed(std::string_view bytes, const std::vector<std::size_t>& cuts) {
    stream::EventFramer framer;
    Outcome out;
    std::size_t from = 0;
    auto push = [&](std::size_t to) {
        auto batches = framer.push(bytes.substr(from, to - from));
        from = to;
        if (!batches) {
            out.failure = batches.error();
            return false;
        }
        for (auto& b : *batches) out.batches.push_back(std::move(b));
        return true;
    };
    for (std::size_t cut : cuts)
        if (!push(cut)) return out;
    if (push(bytes.size())) out.buffered = framer.buffered();
    return out;
}

// The events one by one, each decoded on its own: the batches before the
// first bad event, that event's failure, and the unfinished rest.
Outcome reference(std::string_view bytes) {
    Outcome out;
    std::size_t start = 0;
    for (;;) {
        const auto at = bytes.find("\n\n", start);
        if (at == std::string_view::npos) break;
        auto decoded = stream::decode_event(bytes.substr(start, at + 2 - start));
        if (!decoded) {
            out.failure = decoded.error();
            return out;
        }
        for (auto& b : *decoded) out.batches.push_back(std::move(b));
        start = at + 2;
    }
    out.buffered = bytes.size() - start;
    return out;
}

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    if (bytes.size() > stream::kReceiveBufferLimit) return 0;  // the limit has tests of its own
    const Outcome want = reference(bytes);

    std::vector<std::vector<std::size_t>> chunkings;
    chunkings.emplace_back();  // one chunk
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
    chunkings.push_back(std::move(every_byte));
    // A few random splits, the same for the same input.
    std::uint64_t state = fnv1a(bytes) | 1;
    for (int k = 0; k < 4 && bytes.size() > 1; ++k) {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        for (;;) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            at += 1 + state % (k == 0 ? 3 : 64);
            if (at >= bytes.size()) break;
            cuts.push_back(at);
        }
        chunkings.push_back(std::move(cuts));
    }

    for (const auto& cuts : chunkings) {
        const Outcome got = feed(bytes, cuts);
        expect(got.failure == want.failure, "every chunking ends with the same failure, or none");
        if (!want.failure) {
            expect(got.batches == want.batches, "every chunking gives the same batches");
            expect(got.buffered == want.buffered, "every chunking keeps the same unfinished rest");
        } else {
            // Batches of chunks before the bad event's chunk were handed out.
            expect(got.batches.size() <= want.batches.size() &&
                       std::equal(got.batches.begin(), got.batches.end(), want.batches.begin()),
                   "a failing chunking hands out only batches of events before the bad one");
        }
    }
    return 0;
}
