#include "shell/gtk/downloads.h"

#include <fcntl.h>
#include <libnotify/notify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "context/context.h"
#include "core/download_name.h"
#include "shell/gtk/gtk_notifier.h"
#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDownloadKey = "halyx-download";
// How many numbered names are tried before the download fails.
constexpr unsigned kMostNumbers = 999;
constexpr const char* kCancelAction = "cancel";
constexpr const char* kCancelLabel = "Cancel";
constexpr const char* kFailedTitle = "Download failed";

// The download's notification. The notifier's thread only.
struct Notice {
    NotifyNotification* shown = nullptr;
};

// One download the user asked for, kept on its WebKitDownload. Main thread
// only, but for the notice.
struct Download : std::enable_shared_from_this<Download> {
    App* app;  // none once the application has gone
    WebKitDownload* download;
    std::string name;  // the file's name in the folder, once known
    fs::path folder;
    // The file made for it, removed on a failure while it is still the one
    // made (WebKit removes what it wrote itself).
    fs::path reserved;
    dev_t device = 0;
    ino_t inode = 0;
    std::string failure;  // why it could not be saved, when found here
    bool ended = false;
    std::shared_ptr<Notice> notice = std::make_shared<Notice>();

    Download(App& a, WebKitDownload* d) : app(&a), download(d) {}
    ~Download();
};

// The downloads not yet finalized, for forgetting their application.
std::set<Download*>& live_downloads() {
    static std::set<Download*> live;
    return live;
}

GtkNotifier* notifier_of(App* app) { return app ? dynamic_cast<GtkNotifier*>(&app->notifier()) : nullptr; }

Download::~Download() {
    live_downloads().erase(this);
    if (GtkNotifier* notifier = notifier_of(app))
        notifier->post_to_notifier_thread([notice = notice] {
            if (notice->shown) g_object_unref(notice->shown);
            notice->shown = nullptr;
        });
}

// A Cancel click: on the notifier's thread, for the download on the main one.
struct CancelRequest {
    App* app;
    std::weak_ptr<Download> download;
};

void on_cancel(NotifyNotification*, char*, gpointer data) {
    auto* request = static_cast<CancelRequest*>(data);
    request->app->post_to_main([download = request->download] {
        if (auto d = download.lock(); d && !d->ended) webkit_download_cancel(d->download);
    });
}

// Shows the download's notification, or changes it in place. While the file
// is saved it offers to cancel it and stays until it changes.
void tell(Download& d, std::string title, std::string body, bool cancellable) {
    GtkNotifier* notifier = notifier_of(d.app);
    if (!notifier) return;
    const std::string& identifier = d.app->context().config.identifier;
    // The icon is the application's in the icon theme, which its desktop
    // entry names too.
    NativeNotification texts{"", std::move(title), std::move(body), identifier};
    notifier->post_to_notifier_thread([notifier, app = d.app, self = d.weak_from_this(), notice = d.notice,
                                       texts = std::move(texts), identifier, cancellable] {
        if (!notifier->notifying_application_set()) (void)notifier->set_notifying_application(identifier);
        if (notice->shown)
            GtkNotifier::change_notification(notice->shown, texts);
        else
            notice->shown = notifier->make_notification(texts);
        if (!notice->shown) return;
        notify_notification_clear_actions(notice->shown);
        // A server without actions shows no Cancel; the download goes on.
        if (cancellable && GtkNotifier::server_takes_actions())
            notify_notification_add_action(notice->shown, kCancelAction, kCancelLabel, on_cancel,
                                           new CancelRequest{app, self},
                                           [](gpointer data) { delete static_cast<CancelRequest*>(data); });
        notify_notification_set_timeout(notice->shown, cancellable ? NOTIFY_EXPIRES_NEVER : NOTIFY_EXPIRES_DEFAULT);
        notify_notification_show(notice->shown, nullptr);
    });
}

void close_notice(Download& d) {
    if (GtkNotifier* notifier = notifier_of(d.app))
        notifier->post_to_notifier_thread([notice = d.notice] {
            if (notice->shown) notify_notification_close(notice->shown, nullptr);
        });
}

// Why a file could not be made or written in the folder, in a few words.
std::string why_not_written(int error, const fs::path& folder) {
    switch (error) {
        case ENOENT:
            return "the folder " + folder.string() + " does not exist";
        case ENOTDIR:
            return folder.string() + " is not a folder";
        case EACCES:
        case EPERM:
            return "there is no permission to write in the folder " + folder.string();
        case EROFS:
            return "the folder " + folder.string() + " cannot be written to";
        case ENOSPC:
        case EDQUOT:
            return "no space left on the disk";
        default:
            return g_strerror(error);
    }
}

// Why WebKit failed the download. Its errors in writing the file carry the
// system's words for the cause in their message.
std::string why_failed(const GError* error, const fs::path& folder) {
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION))
        for (int cause : {ENOSPC, EDQUOT, EACCES, EPERM, EROFS, ENOENT, ENOTDIR})
            if (std::strstr(error->message, g_strerror(cause))) return why_not_written(cause, folder);
    return error->message;
}

bool same_folder(const char* a, const char* b) {
    struct stat sa {}, sb {};
    if (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return std::strcmp(a, b) == 0;
}

// The user's Downloads folder: the one configured, or "Downloads" in the
// home folder, made when missing, where none is or it is the home folder.
// Empty, with the reason in failure, when the fallback cannot be made.
fs::path downloads_folder(std::string& failure) {
    const char* home = g_get_home_dir();
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (configured && !same_folder(configured, home)) return configured;
    const fs::path folder = fs::path(home) / "Downloads";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) failure = why_not_written(errno, folder);
    return folder;
}

// Makes the first free name of the numbered ones in the folder, never
// following a link planted at it. A name is free when neither it nor the
// file WebKit writes into beside it exists.
void reserve(Download& d, const std::string& plain) {
    const int dir = ::open(d.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        d.failure = why_not_written(errno, d.folder);
        return;
    }
    for (unsigned n = 0; n <= kMostNumbers; ++n) {
        const std::string name = download_name::numbered(plain, n);
        struct stat st {};
        const std::string part = name + std::string(download_name::kPartSuffix);
        if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            d.failure = why_not_written(errno, d.folder);
            break;
        }
        ::fstat(fd, &st);
        ::close(fd);
        d.name = name;
        d.reserved = d.folder / name;
        d.device = st.st_dev;
        d.inode = st.st_ino;
        break;
    }
    if (d.reserved.empty() && d.failure.empty())
        d.failure = "the folder " + d.folder.string() + " already holds too many files of that name";
    ::close(dir);
}

void remove_reserved(Download& d) {
    struct stat st {};
    if (!d.reserved.empty() && ::lstat(d.reserved.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == d.device && st.st_ino == d.inode)
        ::unlink(d.reserved.c_str());
    d.reserved.clear();
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
    auto& d = *static_cast<Download*>(data);
    const std::string plain = download_name::plain_file_name(suggested ? suggested : "");
    d.name = plain;
    d.folder = downloads_folder(d.failure);
    if (d.failure.empty()) reserve(d, plain);
    if (!d.failure.empty()) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The reserved file is the one WebKit may overwrite; it is told so
    // before it is given the destination, with which it goes on.
    g_autofree char* uri = g_filename_to_uri(d.reserved.c_str(), nullptr, nullptr);
    if (!uri) {  // a home folder that is no full path
        d.failure = "the folder " + d.folder.string() + " is not a full path";
        remove_reserved(d);
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    tell(d, "Downloading " + d.name, "Saving it in " + d.folder.string() + ".", true);
    return TRUE;
}

// A download that failed before it had a name is named after its address.
std::string name_of_address(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    g_autoptr(GUri) parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    g_autofree char* path = parsed ? g_uri_unescape_string(g_uri_get_path(parsed), nullptr) : nullptr;
    return download_name::plain_file_name(path ? path : "");
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
    auto& d = *static_cast<Download*>(data);
    d.ended = true;
    remove_reserved(d);
    if (d.failure.empty() && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
        close_notice(d);
        return;
    }
    if (d.name.empty()) d.name = name_of_address(download);
    const std::string why = d.failure.empty() ? why_failed(error, d.folder) : d.failure;
    tell(d, kFailedTitle, "Could not save " + d.name + ": " + why + ".", false);
}

void on_finished(WebKitDownload*, gpointer data) {
    auto& d = *static_cast<Download*>(data);
    if (d.ended) return;  // it failed
    d.ended = true;
    tell(d, "Downloaded " + d.name, "It is saved in " + d.folder.string() + ".", false);
}

}  // namespace

void save_download(App& app, WebKitDownload* download) {
    auto d = std::make_shared<Download>(app, download);
    live_downloads().insert(d.get());
    Download* raw = d.get();
    g_object_set_data_full(G_OBJECT(download), kDownloadKey, new std::shared_ptr<Download>(std::move(d)),
                           [](gpointer data) { delete static_cast<std::shared_ptr<Download>*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), raw);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), raw);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), raw);
}

void forget_downloads(const App& app) {
    for (Download* d : live_downloads())
        if (d->app == &app) d->app = nullptr;
}

}  // namespace halyx_desktop::shell::gtk
