// The service's JSON records. Their readers live in records.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halyx_desktop::service {

struct User {
    std::string id;
    std::string name;
    bool mustChangePassword = false;

    friend bool operator==(const User&, const User&) = default;
};

struct Session {
    User user;
};

struct Notification {
    std::string id;
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> href;

    friend bool operator==(const Notification&, const Notification&) = default;
};

struct Batch {
    std::string audience;
    std::optional<std::uint64_t> unreadCount;
    std::vector<Notification> notifications;
};

// The session check's answer body. A failure means that no user is signed in;
// its text is never shown.
Result<Session> read_session_answer(std::string_view body);

// The JSON of one data line after its "data: " prefix.
Result<Batch> read_batch(std::string_view line);

}  // namespace halyx_desktop::service
