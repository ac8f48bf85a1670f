#pragma once

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

// Opens addresses with the desktop's default handler (GIO).
class GioOpener final : public Opener {
public:
    explicit GioOpener(App& app) : app_(app) {}
    Status open_url(const std::string& url) override;

private:
    App& app_;
};

}  // namespace halyx_desktop::shell::gtk
