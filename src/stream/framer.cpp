/*
 * Collects chunks into a buffer, cuts complete events at each blank line, checks that every event
 * is valid UTF-8 and decodes its "data: " lines. searched_ spares rescanning bytes that are known
 * to hold no separator.
 */
#include "stream/framer.h"

namespace halyx_desktop::stream {

namespace {

constexpr std::string_view kSeparator = "\n\n";
constexpr std::string_view kDataPrefix = "data: ";

}  // namespace

bool valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // C0 and C1 are refused as lead bytes because they would only start overlong two-byte
        // forms.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;       // no overlong forms
            else if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the input.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

Result<std::vector<service::Batch>> decode_event(std::string_view event) {
    if (!valid_utf8(event)) return fail("Invalid notification encoding");
    std::vector<service::Batch> batches;
    std::size_t start = 0;
    while (start < event.size()) {
        const auto end = event.find('\n', start);
        if (end == std::string_view::npos) break;  // an event always ends with a line feed
        std::string_view line = event.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        // Lines without the exact prefix are skipped, including "data:" with no space after it.
        if (line.substr(0, kDataPrefix.size()) != kDataPrefix) continue;
        auto batch = service::read_batch(line.substr(kDataPrefix.size()));
        if (!batch) return fail("Invalid notification payload");
        batches.push_back(std::move(*batch));
    }
    return batches;
}

Result<std::vector<service::Batch>> EventFramer::push(std::string_view chunk) {
    buffer_.append(chunk);
    // The limit is checked before anything is cut, so a chunk that pushes the total past it fails
    // even if it would complete events.
    if (buffer_.size() > kReceiveBufferLimit) {
        buffer_.clear();
        searched_ = 0;
        return fail("Notification stream frame is too large");
    }
    std::vector<service::Batch> batches;
    std::size_t start = 0;
    while (buffer_.size() - start >= kSeparator.size()) {
        // A separator may straddle the end of what was searched before.
        const std::size_t from = std::max(start, searched_ > 0 ? searched_ - 1 : 0);
        const auto at = buffer_.find(kSeparator, from);
        if (at == std::string::npos) break;
        const std::size_t end = at + kSeparator.size();
        auto decoded = decode_event(std::string_view(buffer_).substr(start, end - start));
        // Batches decoded earlier in this push are discarded along with the failure.
        if (!decoded) return fail(decoded.error());
        for (auto& b : *decoded) batches.push_back(std::move(b));
        start = end;
        searched_ = end;
    }
    buffer_.erase(0, start);
    // The remainder is only a partial event, so none of it needs searching again.
    searched_ = buffer_.size();
    return batches;
}

}  // namespace halyx_desktop::stream
