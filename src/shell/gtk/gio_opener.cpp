#include "shell/gtk/gio_opener.h"

#include <gio/gio.h>

namespace halyx_desktop::shell::gtk {

Status GioOpener::open_url(const std::string& url) {
    return run_on_main(app_, [&]() -> Status {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "cannot open the address";
            if (error) g_error_free(error);
            return fail(text);
        }
        return success();
    });
}

}  // namespace halyx_desktop::shell::gtk
