#include <cstdio>
#include <cstdlib>

#include "app/app_main.h"
#include "shell/gtk/gtk_app.h"

int main(int argc, char** argv) {
    // Never destroyed: run() has already ended the application (its tasks
    // stopped, its windows and downloads gone), and the process ends right
    // below without the toolkit's and the libraries' own teardown.
    auto* backend = new halyx_desktop::shell::gtk::GtkBackend(argc, argv);
    int status = halyx_desktop::app_main(*backend);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
