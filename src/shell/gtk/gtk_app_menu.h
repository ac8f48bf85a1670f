// The application menu on GTK 3. Linux has no menu bar of the application
// as such, and GNOME shows no application menu at all: every window gets a
// GtkMenuBar at its top, built from the one model, with its own accelerator
// group, so the menu works the same under any desktop.
#pragma once

#include <mutex>
#include <vector>

#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;

namespace halyx_desktop::shell::gtk {

class GtkWindows;

class GtkAppMenu final : public AppMenu {
public:
    explicit GtkAppMenu(App& app) : app_(app) {}
    ~GtkAppMenu() override;

    Status set_app_menu(const std::vector<Submenu>& menu) override;
    void on_menu_event(std::function<void(const std::string&)> handler) override;

    // Main thread only: runs the handlers for an item's id.
    void dispatch(const std::string& id);
    App& app() { return app_; }

private:
    void attach(GtkWidget* window, GtkWidget* box);
    static void detach(GtkWidget* window);

    App& app_;
    std::vector<Submenu> menu_;  // main thread only
    GtkWindows* windows_ = nullptr;  // set with the first menu
    std::mutex handlers_mutex_;
    std::vector<std::function<void(const std::string&)>> handlers_;
};

}  // namespace halyx_desktop::shell::gtk
