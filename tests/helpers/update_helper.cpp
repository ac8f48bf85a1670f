// A tiny program that updates itself the way Halyx does, for the install and
// restart test:
//   update_helper PACKAGE [ARGS...]
// On the real GTK backend it takes PACKAGE's content as the ready update,
// installs it over its own file and restarts with the same arguments, so the
// package runs in its place. A failure prints its text and ends with 3.
// Before the install it opens a pipe and a socket pair the way libcurl does
// (inherited across exec) and writes their names, one a line, to the file
// HALYX_UPDATE_HELD names. When HALYX_UPDATE_STARTS names a file, every
// start adds a line to it, and a start that finds a line there already (the
// program put back after an update that did not start) ends with 4 at once.
// When HALYX_UPDATE_SIGNATURE names a Minisign signature file, the package
// must first verify against the compiled-in updater key, signed for version
// 9.9.9, as a download must; a package that does not ends with 5.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "context/context.h"
#include "shell/gtk/gtk_app.h"
#include "support/files.h"
#include "updates/minisign.h"
#include "updates/updates.h"

using namespace halyx_desktop;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (const char* starts = std::getenv("HALYX_UPDATE_STARTS")) {
        const bool again = std::filesystem::exists(starts);
        std::ofstream(starts, std::ios::app) << "started\n";
        if (again) return 4;
    }
    const std::string package = testing::read_text(argv[1]);
    auto context = context::build_context({});
    if (!context) return 2;
    if (const char* signature = std::getenv("HALYX_UPDATE_SIGNATURE")) {
        auto key = updates::minisign::parse_public_key((*context)->updater.public_key);
        if (!key || !updates::minisign::verify_package(*key, testing::read_text(signature), package, "9.9.9")) {
            std::fprintf(stderr, "the package's signature does not verify\n");
            return 5;
        }
    }
    shell::gtk::GtkBackend backend(argc, argv);
    shell::AppBuilder builder;
    builder.setup([&](shell::App& app) -> Status {
        int pipe_ends[2];
        int sockets[2];
        if (::pipe(pipe_ends) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return fail("no descriptors");
        std::string held;
        for (int fd : {pipe_ends[0], pipe_ends[1], sockets[0], sockets[1]})
            held += std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string() + "\n";
        if (const char* file = std::getenv("HALYX_UPDATE_HELD")) testing::write_text(file, held);
        auto updates = std::make_shared<updates::Updates>();
        app.manage(updates);
        {
            std::lock_guard lock(updates->ready_update.mutex);
            updates->ready_update.value = updates::ReadyUpdate{"9.9.9", package};
        }
        if (Status st = updates::install_ready_update(app); !st) {
            std::fprintf(stderr, "%s\n", st.error().c_str());
            app.exit(3);
        }
        return success();
    });
    if (!backend.build(std::move(builder), *context)) return 2;
    return backend.run();
}
