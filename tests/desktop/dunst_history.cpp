/*
 * Reads what dunst has shown: closes every open notification so that all reach its history, parses
 * `dunstctl history` as JSON, and pairs each entry's summary with the text after the message's
 * first line break, read as Pango markup.
 */
#include "dunst_history.h"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <pango/pango.h>

#include <chrono>
#include <thread>

#include "support/process.h"

namespace halyx_desktop::testing {

std::vector<std::pair<std::string, std::string>> dunst_history() {
    using namespace std::chrono_literals;
    run_command("dunstctl close-all");
    std::this_thread::sleep_for(200ms);
    std::vector<std::pair<std::string, std::string>> shown;
    const auto history = nlohmann::json::parse(run_command("dunstctl history"));
    for (const auto& n : history.at("data").at(0)) {
        const std::string message = n.at("message").at("data");
        char* body = nullptr;
        const auto line_break = message.find('\n');
        // Without a line break, or with markup that fails to parse, body stays null and the whole
        // message is kept, marked unreadable.
        if (line_break != std::string::npos)
            pango_parse_markup(message.c_str() + line_break + 1, -1, 0, nullptr, &body, nullptr, nullptr);
        shown.emplace_back(n.at("summary").at("data"), body ? body : "<unreadable: " + message + ">");
        g_free(body);
    }
    return shown;
}

}  // namespace halyx_desktop::testing
