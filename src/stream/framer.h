// Cuts the notification stream's bytes into server-sent events and decodes
// their "data: " lines as batches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "service/records.h"

namespace halyx_desktop::stream {

inline constexpr std::size_t kReceiveBufferLimit = 4'194'304;

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// The batches of one event (its bytes up to and including the blank line
// that ends it), or the failure text that ends the attempt.
Result<std::vector<service::Batch>> decode_event(std::string_view event);

class EventFramer {
public:
    // Appends one chunk of the body, then cuts and decodes every complete
    // event in the buffer. Either all batches of the chunk or a failure: a bad
    // event anywhere in the chunk leaves none of them to handle.
    Result<std::vector<service::Batch>> push(std::string_view chunk);

    std::size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
    // Bytes at the front already known to hold no separator.
    std::size_t searched_ = 0;
};

}  // namespace halyx_desktop::stream
