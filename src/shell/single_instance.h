// One running instance per user and data directory. The first instance holds
// a lock file in the application's data directory (where its file system
// takes no locks, one named for it in the login manager's runtime directory or
// /tmp) and
// listens on a Unix-domain socket in a directory only the user can open, whose
// path it writes into the lock file. A later launch, whatever runtime directory it
// was given, finds the lock held, reads where the socket is, connects, hands
// over its arguments, working directory and the desktop's activation token,
// waits for the acknowledgement and ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace halyx_desktop::shell {

// What a launch hands to the running instance.
struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    // The launcher's proof that the user asked for the application, which
    // lets the running instance take the focus: an xdg-activation token
    // (Wayland) and an X11 startup-notification id; empty when not given.
    std::string xdg_activation_token;
    std::string desktop_startup_id;

    // The two tokens from this process's environment.
    static Launch from_environment(std::vector<std::string> args, std::string cwd);
};

class SingleInstance {
public:
    using Handler = std::function<void(Launch launch)>;

    enum class Outcome { First, HandedOver };

    // data_dir: where the lock lives, the application's data directory
    // (user_data_dir) when empty; socket_dir: where the first instance puts its
    // socket; when empty, the runtime directory where it is private, else a
    // new 0700 directory of its own under the temporary directory.
    SingleInstance(std::string identifier, std::filesystem::path data_dir = {},
                   std::filesystem::path socket_dir = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Becomes the first instance, or hands the launch to the running one.
    Result<Outcome> acquire(const Launch& launch);
    // First instance only: starts answering later launches on a thread of its own.
    void listen(Handler handler);

    const std::filesystem::path& socket_path() const { return socket_path_; }

    // The lock file's name in the data directory.
    static constexpr const char* kLockName = "instance.lock";

private:
    Result<Outcome> hand_over(const Launch& launch, int lock_fd);
    std::filesystem::path machine_lock_path() const;
    void remove_ended_socket_dir(const std::filesystem::path& socket) const;
    void serve(Handler handler);

    std::string identifier_;
    std::filesystem::path data_dir_;
    std::filesystem::path socket_dir_;
    std::filesystem::path socket_path_;
    bool made_socket_dir_ = false;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::thread listener_;
};

}  // namespace halyx_desktop::shell
