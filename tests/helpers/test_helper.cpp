// A small program that process tests start.
//   test_helper single-instance DIR OUT [ARGS...]
// Takes the single-instance place of the data directory DIR, with its socket
// in the directory the environment gives (XDG_RUNTIME_DIR, TMPDIR). The first
// instance writes what a later launch hands it to OUT (one text a line, the
// working directory, then each activation token given as "NAME=value") and
// ends; a later launch hands over its arguments and its environment's tokens
// and ends with status 0.
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "shell/single_instance.h"

using halyx_desktop::shell::Launch;
using halyx_desktop::shell::SingleInstance;

int main(int argc, char** argv) {
    if (argc < 4 || std::string(argv[1]) != "single-instance") return 2;
    std::vector<std::string> args(argv + 4, argv + argc);
    SingleInstance instance("app.halyxware.desktop", argv[2]);
    auto outcome = instance.acquire(Launch::from_environment(args, "/tmp"));
    if (!outcome) {
        std::cerr << outcome.error() << "\n";
        return 101;
    }
    if (*outcome == SingleInstance::Outcome::HandedOver) {
        std::cout << "handed-over" << std::endl;
        return 0;
    }
    std::cout << "first" << std::endl;
    std::promise<void> got;
    auto done = got.get_future();
    instance.listen([&](Launch received) {
        std::ofstream out(argv[3]);
        for (auto& a : received.args) out << a << "\n";
        out << received.cwd << "\n";
        if (!received.xdg_activation_token.empty())
            out << "XDG_ACTIVATION_TOKEN=" << received.xdg_activation_token << "\n";
        if (!received.desktop_startup_id.empty())
            out << "DESKTOP_STARTUP_ID=" << received.desktop_startup_id << "\n";
        out.close();
        got.set_value();
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return 3;
    return 0;
}
