#include <cstdio>
#include <cstdlib>

#include "app/app_main.h"
#include "shell/gtk/gtk_app.h"

int main(int argc, char** argv) {
    // Never destroyed: the process ends right below, without waiting for
    // background tasks that may still wait on the network.
    auto* backend = new halyx_desktop::shell::gtk::GtkBackend(argc, argv);
    int status = halyx_desktop::app_main(*backend);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
