// One running instance per user. The first instance holds a lock file and
// listens on a Unix-domain socket beside it, in a directory only the user can
// open; a later launch connects, hands over its arguments, working directory
// and the desktop's activation token, waits for the acknowledgement and ends.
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

    // dir: where the lock and socket live; derived from the identifier when empty.
    SingleInstance(std::string identifier, std::filesystem::path dir = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Becomes the first instance, or hands the launch to the running one.
    Result<Outcome> acquire(const Launch& launch);
    // First instance only: starts answering later launches on a thread of its own.
    void listen(Handler handler);

    const std::filesystem::path& socket_path() const { return socket_path_; }

    // The directory for the socket: the runtime directory when it is private,
    // else a 0700 directory of our own under the temporary directory.
    static Result<std::filesystem::path> private_dir(const std::string& identifier);

private:
    Result<Outcome> hand_over(const Launch& launch);
    void serve(Handler handler);

    std::string identifier_;
    std::filesystem::path dir_;
    std::filesystem::path socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::thread listener_;
};

}  // namespace halyx_desktop::shell
