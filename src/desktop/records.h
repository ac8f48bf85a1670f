// Records of the shell itself.
#pragma once

#include <filesystem>
#include <string>

namespace halyx_desktop {

// The icon file handed to every native notification.
struct NotificationIcon {
    std::filesystem::path path;
};

// Ids of the tray menu items whose texts and enabled states refresh_tray changes.
struct TrayItems {
    std::string settings = "settings";
    std::string connection = "connection";
    std::string unread = "unread";
    std::string mute = "mute";
    std::string resume = "resume";
};

// The tray menu's check item for start at sign-in.
struct StartupItem {
    std::string id = "startup";
};

}  // namespace halyx_desktop
