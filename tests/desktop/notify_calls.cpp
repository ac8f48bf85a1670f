#include "notify_calls.h"

#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>

namespace halyx_desktop::testing {

using namespace std::chrono_literals;

NotifyCalls::NotifyCalls() {
    monitor_ = spawn({"/usr/bin/dbus-monitor", "--session",
                      "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
    // Its first words come once it watches the bus.
    if (monitor_.pid > 0 && read_line(monitor_.out).empty()) stop();
}

NotifyCalls::~NotifyCalls() { stop(); }

std::vector<NotifyCall> NotifyCalls::stop() {
    if (monitor_.pid > 0) {
        kill(monitor_.pid, SIGTERM);
        wait_exit(monitor_.pid, 10s);
        printed_ = read_all(monitor_.out);
        monitor_.pid = -1;
    }
    // Each call: a header line with "member=Notify", then its arguments one
    // a line at three spaces' indent (the application name, the id it
    // replaces, the icon, the summary, the body, the actions' array), the
    // array's items and the hints' entries deeper.
    std::vector<NotifyCall> calls;
    std::vector<std::string> arguments;
    std::vector<std::string> actions;
    std::istringstream lines(printed_);
    const std::regex top_level(R"re(^   (\S.*)$)re");
    const std::regex text(R"re(^string "(.*)"$)re");
    const std::regex number(R"re(^uint32 (\d+)$)re");
    const std::regex item(R"re(^      string "(.*)"$)re");
    const std::regex entry(R"re(string "desktop-entry"\s+variant\s+string "([^"]*)")re");
    std::string block;
    bool in_call = false;
    auto finish = [&] {
        if (arguments.size() >= 5) {
            NotifyCall call;
            std::smatch m;
            if (std::regex_match(arguments[0], m, text)) call.app_name = m[1];
            if (std::regex_match(arguments[1], m, number)) call.replaces_id = std::stoul(m[1]);
            if (std::regex_match(arguments[3], m, text)) call.summary = m[1];
            if (std::regex_match(arguments[4], m, text)) call.body = m[1];
            if (std::regex_search(block, m, entry)) call.desktop_entry = m[1];
            call.actions = actions;
            calls.push_back(call);
        }
        arguments.clear();
        actions.clear();
        block.clear();
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.find("member=Notify") != std::string::npos) {
            finish();
            in_call = true;
            continue;
        }
        if (!in_call) continue;
        block.append(line).push_back('\n');
        std::smatch m;
        if (std::regex_match(line, m, top_level))
            arguments.push_back(m[1]);
        else if (arguments.size() == 6 && std::regex_match(line, m, item))
            actions.push_back(m[1]);
    }
    finish();
    return calls;
}

}  // namespace halyx_desktop::testing
