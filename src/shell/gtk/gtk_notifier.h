#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "shell/shell.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _NotifyNotification NotifyNotification;

namespace halyx_desktop::shell::gtk {

// Native notifications through libnotify. Its calls wait for the
// notification server's answer, and a server that never answers would hold
// whichever thread asked for as long as D-Bus waits (25 seconds a call). So
// every libnotify call, and the signals of the notifications it shows, run
// on a thread of the notifier's own with its own main loop, never on the
// main thread. When the server leaves the bus, its open notifications are
// gone with it and answer as dismissed.
class GtkNotifier final : public Notifier {
public:
    explicit GtkNotifier(App& app);
    ~GtkNotifier() override;
    GtkNotifier(const GtkNotifier&) = delete;
    GtkNotifier& operator=(const GtkNotifier&) = delete;

    Status set_notifying_application(const std::string& app_id) override;
    bool notifying_application_set() override { return registered_; }
    Status post(const NativeNotification& notification,
                std::function<void(NotificationAnswer)> on_answer) override;

    // Runs work on the notifier's thread and waits for its result; a failure
    // when the thread ends first. On that thread itself it runs at once.
    Status run_on_notifier_thread(std::function<Status()> work);
    // Runs work on the notifier's thread and returns at once; work that the
    // thread ends before is dropped unrun.
    void post_to_notifier_thread(std::function<void()> work);

    // For the backend's own notifications that change while they show (a
    // download's); the notifier's thread only. A notification made as post()
    // makes one (the application's name and desktop entry, the body as the
    // server reads it), not yet shown: the caller shows it and holds the
    // reference. Null while no notifying application is set.
    NotifyNotification* make_notification(const NativeNotification& notification);
    // New texts for a notification made so; the next show replaces it in place.
    static void change_notification(NotifyNotification* shown, const NativeNotification& notification);
    // Whether the server shows a notification's actions (its capabilities say so).
    static bool server_takes_actions();

private:
    App& app_;
    std::atomic<bool> registered_{false};
    // The desktop entry of the notifying application; the notifier's thread only.
    std::string desktop_entry_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace halyx_desktop::shell::gtk
