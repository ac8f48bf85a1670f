#include <cstdio>
#include <cstdlib>

#include "main/app_main.h"
#include "shell/gtk/gtk_app.h"

int main(int argc, char** argv) {
    int status = 0;
    {
        halyx_desktop::shell::gtk::GtkBackend backend(argc, argv);
        status = halyx_desktop::app_main(backend);
        std::fflush(stdout);
        std::fflush(stderr);
    }
    // Background tasks may still wait on the network; the process ends here
    // without waiting for them.
    std::_Exit(status);
}
