// halyx-standin: the local stand-in service for development.
//   halyx-standin --dir DIR [--port PORT] [--sign-in-as NAME]
//   halyx-standin --dir DIR --certificates-only
// Generates a development CA and a server certificate into DIR on first run
// and serves https://localhost:PORT/ on 127.0.0.1 until interrupted. With
// --sign-in-as, opening the sign-in page signs that name in at once. The
// accounts and sessions are kept in DIR/sessions.json, so a restart keeps
// every sign-in. The update feed announces the program's own version, so a
// development build finds itself up to date. With --certificates-only it
// makes the certificates (or keeps those in DIR), prints the file a
// development build trusts and ends, so that a build can be configured with
// it before any service runs.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "standin/certificates.h"
#include "standin/standin.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
}

int main(int argc, char** argv) {
    std::string dir = "standin-data";
    int port = 8443;
    std::string sign_in_as;
    bool certificates_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (arg == "--sign-in-as" && i + 1 < argc) sign_in_as = argv[++i];
        else if (arg == "--certificates-only") certificates_only = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--dir DIR] [--port PORT] [--sign-in-as NAME]\n"
                         "       %s --dir DIR --certificates-only\n",
                         argv[0], argv[0]);
            return 2;
        }
    }
    if (certificates_only) {
        std::string error;
        auto files = halyx_standin::ensure_certificates(dir, error);
        if (!files) {
            std::fprintf(stderr, "halyx-standin: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", files->trust.c_str());
        return 0;
    }
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });

    halyx_standin::StandIn service;
    service.log_requests();
    if (!sign_in_as.empty()) service.sign_in_on_visit(sign_in_as);
    if (auto warning = service.keep_sessions_in(std::filesystem::path(dir) / "sessions.json"); !warning.empty())
        std::fprintf(stderr, "halyx-standin: %s\n", warning.c_str());
    if (auto error = service.start(dir, port); !error.empty()) {
        std::fprintf(stderr, "halyx-standin: %s\n", error.c_str());
        return 1;
    }
    std::printf("Halyx stand-in service at %s\n", service.origin().c_str());
    std::printf("Trust for development builds (HALYX_DEV_CA_FILE): %s\n", service.trust_file().c_str());
    std::printf("Send a batch: curl --cacert %s -d '{\"audience\":...}' %scontrol/batch\n",
                service.trust_file().c_str(), service.origin().c_str());
    std::fflush(stdout);
    while (!g_stop) {
        struct timespec ts{0, 200'000'000};
        nanosleep(&ts, nullptr);
    }
    service.stop();
    return 0;
}
