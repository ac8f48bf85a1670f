#include "service/records.h"

#include "core/json_record.h"

namespace jr = halyx_desktop::json_record;
using halyx_desktop::service::Batch;
using halyx_desktop::service::Notification;
using halyx_desktop::service::Session;
using halyx_desktop::service::User;

template <>
struct jr::Schema<User> {
    static constexpr std::string_view name = "User";
    static constexpr auto fields = std::tuple{
        jr::field("id", &User::id),
        jr::field("name", &User::name),
        jr::field("mustChangePassword", &User::mustChangePassword, jr::Presence::Defaulted),
    };
};

template <>
struct jr::Schema<Session> {
    static constexpr std::string_view name = "Session";
    static constexpr auto fields = std::tuple{jr::field("user", &Session::user)};
};

template <>
struct jr::Schema<Notification> {
    static constexpr std::string_view name = "Notification";
    static constexpr auto fields = std::tuple{
        jr::field("id", &Notification::id),
        jr::field("title", &Notification::title),
        jr::field("body", &Notification::body, jr::Presence::Optional),
        jr::field("href", &Notification::href, jr::Presence::Defaulted),
    };
};

template <>
struct jr::Schema<Batch> {
    static constexpr std::string_view name = "Batch";
    static constexpr auto fields = std::tuple{
        jr::field("audience", &Batch::audience),
        jr::field("unreadCount", &Batch::unreadCount, jr::Presence::Optional),
        jr::field("notifications", &Batch::notifications),
    };
};

namespace halyx_desktop::service {

Result<Session> read_session_answer(std::string_view body) { return jr::read<Session>(body); }

Result<Batch> read_batch(std::string_view line) { return jr::read<Batch>(line); }

}  // namespace halyx_desktop::service
