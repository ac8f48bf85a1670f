// The service's JSON records, read with the strict record reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace halyx_desktop::service {

// The signed-in user inside a session answer; the defaulted equality compares id, name and
// mustChangePassword in that order.
struct User {
    std::string id;
    std::string name;
    // Its schema entry is marked Defaulted, unlike id and name, which carry no Presence.
    bool mustChangePassword = false;

    friend bool operator==(const User&, const User&) = default;
};

// Schema<Session> lists user as its only field.
struct Session {
    User user;

    friend bool operator==(const Session&, const Session&) = default;
};

struct Notification {
    std::string id;
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> href;

    friend bool operator==(const Notification&, const Notification&) = default;
};

// One data line of the notification stream; only unreadCount is marked Optional in its schema.
struct Batch {
    std::string audience;
    std::optional<std::uint64_t> unreadCount;
    std::vector<Notification> notifications;

    friend bool operator==(const Batch&, const Batch&) = default;
};

// The session check's answer body. A failure means that no user is signed in;
// its text is never shown.
Result<Session> read_session_answer(std::string_view body);

// The JSON of one data line after its "data: " prefix.
Result<Batch> read_batch(std::string_view line);

}  // namespace halyx_desktop::service

// Each Schema specialization gives the record's name and, for each JSON member, the field it fills
// and its Presence; json_record::read works from these for read_session_answer and read_batch.
template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::service::User> {
    using U = halyx_desktop::service::User;
    static constexpr std::string_view name = "User";
    static constexpr auto fields = std::tuple{
        field("id", &U::id),
        field("name", &U::name),
        field("mustChangePassword", &U::mustChangePassword, Presence::Defaulted),
    };
};

template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::service::Session> {
    using S = halyx_desktop::service::Session;
    static constexpr std::string_view name = "Session";
    // user is itself a record, so the User schema above describes its object.
    static constexpr auto fields = std::tuple{field("user", &S::user)};
};

template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::service::Notification> {
    using N = halyx_desktop::service::Notification;
    static constexpr std::string_view name = "Notification";
    // body and href are both std::optional, yet their schema entries take different Presence
    // values: Optional and Defaulted.
    static constexpr auto fields = std::tuple{
        field("id", &N::id),
        field("title", &N::title),
        field("body", &N::body, Presence::Optional),
        field("href", &N::href, Presence::Defaulted),
    };
};

template <>
struct halyx_desktop::json_record::Schema<halyx_desktop::service::Batch> {
    using B = halyx_desktop::service::Batch;
    static constexpr std::string_view name = "Batch";
    // notifications holds Notification records, each described by the Notification schema above.
    static constexpr auto fields = std::tuple{
        field("audience", &B::audience),
        field("unreadCount", &B::unreadCount, Presence::Optional),
        field("notifications", &B::notifications),
    };
};
