#include "stream/supervisor.h"

namespace halyx_desktop::stream {

void run_notification_stream(shell::App&, url::Url, std::filesystem::path, std::stop_token) {}

}  // namespace halyx_desktop::stream
