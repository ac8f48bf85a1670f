/*
 * Every call succeeds without reading the file or touching the app: loading gives an empty
 * history, and saving and delivering return success.
 */
#include "stream/delivery.h"

namespace halyx_desktop::stream {

Result<Delivered> load_delivered(const std::filesystem::path&) { return Delivered{}; }

Status save_delivered(Delivered&, const std::filesystem::path&, const Clock&) { return success(); }

Status deliver_batch(shell::App&, const Batch&, const std::string&, const url::Url&, Delivered&,
                     const std::filesystem::path&) {
    return success();
}

}  // namespace halyx_desktop::stream
