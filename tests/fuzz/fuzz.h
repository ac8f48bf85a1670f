// Shared pieces of the fuzz targets: each target defines
// LLVMFuzzerTestOneInput and checks its invariants with `expect`, which ends
// the run with the reason so that libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_record.h"

namespace halyx_desktop::fuzz {

inline void expect(bool holds, std::string_view what) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A record that reads must write, and what it writes must read back as the
// same value and write as the same text.
template <class T>
void expect_round_trip(const T& value) {
    auto written = json_record::write(value);
    expect(written.ok(), "a record that was read can be written");
    auto again = json_record::read<T>(*written);
    expect(again.ok(), "what was written reads back");
    expect(*again == value, "what was written reads back as the same value");
    auto rewritten = json_record::write(*again);
    expect(rewritten.ok() && *rewritten == *written, "writing is stable");
}

// The whole-text reader for one record type, with the round trip.
template <class T>
void read_and_round_trip(std::string_view text) {
    auto value = json_record::read<T>(text);
    if (value) expect_round_trip(*value);
}

}  // namespace halyx_desktop::fuzz
