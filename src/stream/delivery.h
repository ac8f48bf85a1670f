// What one batch shows on the desktop, and the delivered history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/result.h"
#include "core/url.h"
#include "shell/shell.h"
#include "stream/records.h"

namespace halyx_desktop::stream {

// Delivery key ("audience:id") to the second it was recorded.
struct Delivered {
    std::map<std::string, std::uint64_t> ids;
};

// Reads "delivered.json"; a missing file is an empty history.
Result<Delivered> load_delivered(const std::filesystem::path& file);
Status save_delivered(Delivered& history, const std::filesystem::path& file, const Clock& clock);

// Shows the batch's new notifications and records them; a failure text ends the attempt.
Status deliver_batch(shell::App& app, const Batch& batch, const std::string& cookie_header,
                     const url::Url& stream_endpoint, Delivered& history,
                     const std::filesystem::path& delivered_file);

}  // namespace halyx_desktop::stream
