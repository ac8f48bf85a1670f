/*
 * Finds the WebKit web processes that descend from this process by reading /proc, and points a
 * test's http and mailto handler at a recording script. web_process_ids maps each live process to
 * its parent and name from its stat file, then keeps the web processes whose chain of parents
 * reaches getpid(). web_processes counts them and kill_web_processes sends each SIGKILL. once_told
 * builds a page script that polls its server.
 */
#include "test_pages.h"

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ios>

#include "support/files.h"

namespace fs = std::filesystem;

namespace halyx_desktop::testing {

namespace {

// The living web processes below this process, whatever runs them.
std::vector<int> web_process_ids() {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& dir : fs::directory_iterator("/proc")) {
        const std::string pid = dir.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = read_text(dir.path() / "stat");
        } catch (const std::ios_base::failure&) {
            continue;  // the process ended while it was read
        }
        // The name in parentheses may itself hold ')' or spaces, so the last ')' ends it; the
        // state letter is two past it and the parent pid four past, e.g. "123 (a b) S 45" gives
        // close 8, state 'S' at 10, parent 45 from 12.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size() || stat[close + 2] == 'Z') continue;
        parent[std::stoi(pid)] = std::atoi(stat.c_str() + close + 4);
        name[std::stoi(pid)] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    }
    std::vector<int> found;
    for (const auto& [pid, comm] : name) {
        // The kernel cuts the name to 15 characters, so "WebKitWebProcess" reads as this prefix.
        if (comm.rfind("WebKitWebProces", 0) != 0) continue;
        // Climbs parents until pid 1, or 0 when a parent was not read.
        for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == getpid()) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

}  // namespace

std::string once_told(const std::string& path, const std::string& then) {
    // Asks every 200 ms, after a failed fetch as well.
    return "(function wait() { fetch('" + path + "').then(function (r) { return r.text(); }).then(function (t) {"
           " if (t === 'go') { " + then + " } else setTimeout(wait, 200); }, function () { setTimeout(wait, 200); });"
           " })();";
}

int web_processes() { return static_cast<int>(web_process_ids().size()); }

int kill_web_processes() {
    const auto pids = web_process_ids();
    for (int pid : pids) ::kill(pid, SIGKILL);
    return static_cast<int>(pids.size());
}

bool record_opened_addresses(const fs::path& temp, const fs::path& opened) {
    const fs::path data_home = temp / "data";
    const fs::path config_home = temp / "config";
    fs::create_directories(data_home / "applications");
    fs::create_directories(config_home);
    const fs::path recorder = temp / "record.sh";
    // The script appends its first argument, the address, as one line.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened.string() << "\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(data_home / "applications" / "halyx-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/mailto;\n";
    std::ofstream(config_home / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=halyx-recorder.desktop\n"
           "x-scheme-handler/mailto=halyx-recorder.desktop\n";
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    return g_get_user_data_dir() == data_home.string() && g_get_user_config_dir() == config_home.string();
}


}  // namespace halyx_desktop::testing
