// The X11 startup-notification messages of the display, as a launcher sees
// them: a window presented with a launch's startup id ends that launch's
// startup with "remove: ID=\"<id>\"".
#pragma once

#include <string>
#include <vector>

namespace halyx_desktop::testing {

// Records the messages broadcast on the default display from its making to
// its end. Main thread only; the messages arrive while the loop turns.
class StartupMessages {
public:
    StartupMessages();
    ~StartupMessages();
    StartupMessages(const StartupMessages&) = delete;
    StartupMessages& operator=(const StartupMessages&) = delete;

    const std::vector<std::string>& received() const { return messages_; }
    // Whether a "remove" message for the id has arrived.
    bool removed(const std::string& id) const;

    // Adds one 20-byte piece of a message; a NUL ends the message.
    void take(const char* piece, bool first);

private:
    std::vector<std::string> messages_;
    std::string partial_;
};

}  // namespace halyx_desktop::testing
