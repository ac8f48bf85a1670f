#pragma once

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

// Not built yet: every operation reports that the facility is unavailable.
class GtkCookieStore final : public CookieStore {
public:
    explicit GtkCookieStore(App& app) : app_(app) {}
    void cookies_for_url(const std::string&, std::function<void(Result<std::vector<Cookie>>)> done) override { done(fail("the cookie store is not available")); }
    void add_cookie(const Cookie&, std::function<void(Status)> done) override { done(fail("the cookie store is not available")); }
private:
    [[maybe_unused]] App& app_;
};

}  // namespace halyx_desktop::shell::gtk
