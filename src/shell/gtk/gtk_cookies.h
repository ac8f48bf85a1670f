// The main window's WebKit cookie store behind the seam's CookieStore.
#pragma once

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

class GtkCookieStore final : public CookieStore {
public:
    explicit GtkCookieStore(App& app);
    void cookies_for_url(const std::string& url, std::function<void(Result<std::vector<Cookie>>)> done) override;
    void add_cookie(const Cookie& cookie, std::function<void(Status)> done) override;

private:
    App& app_;
};

}  // namespace halyx_desktop::shell::gtk
