#include "shell/gtk/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <libnotify/notify.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
constexpr const char* kStopped = "the download stopped unexpectedly";
// The program's folder for downloads under way, in its data folder, and the
// start of the name of each download's own folder in it (mkdtemp's six
// letters and digits follow).
constexpr const char* kStagingFolder = "partial-downloads";
constexpr const char* kStagingPrefix = "download-";

// The download's notification. The notifier's thread only.
struct Notice {
    NotifyNotification* shown = nullptr;
};

// One download the user asked for, kept on its WebKitDownload. Main thread
// only, but for the notice.
struct Download : std::enable_shared_from_this<Download> {
    App* app;  // none once the application has gone
    WebKitDownload* download;
    std::string plain;  // the server's name made plain
    std::string name;   // the file's name in the folder: the plain one until it has its own
    fs::path folder;
    int folder_fd = -1;  // the Downloads folder, as it was at the start
    // The download's own folder, where WebKit writes it; removed, with what
    // is in it, once the file has left it or cannot be saved.
    fs::path staging;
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

void remove_staging(Download& d);
void tell(Download& d, std::string title, std::string body, bool cancellable);

Download::~Download() {
    live_downloads().erase(this);
    // WebKit lets go of a download whose network process ended under it
    // without a word of its failure: what it wrote goes, and the user is told.
    if (!ended && !staging.empty()) tell(*this, kFailedTitle, "Could not save " + name + ": " + kStopped + ".", false);
    remove_staging(*this);
    if (folder_fd >= 0) ::close(folder_fd);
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

// The program's own folder for the downloads under way: in its data folder,
// which is where the user's files are far more often than a cache is (one
// rename then places the file), and the user's alone. Empty, with the reason
// in failure, when it cannot be had.
fs::path staging_root(App& app, std::string& failure) {
    auto data = app.app_data_dir();
    if (!data) {
        failure = data.error();
        return {};
    }
    const fs::path root = *data / kStagingFolder;
    std::error_code ec;
    fs::create_directories(root, ec);
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(fd, 0700) != 0) {
        failure = "the folder " + root.string() + " cannot be used for downloads under way";
        if (fd >= 0) ::close(fd);
        return {};
    }
    ::close(fd);
    return root;
}

// Whether the entry's name is one this program gives a download's own folder.
bool staging_name(std::string_view name) {
    const std::string_view prefix = kStagingPrefix;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// The names in an open folder, all read before any is acted on: the folder
// changes as they go.
std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    const int listed = ::dup(folder);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

// Empties and removes the folder `name` in `parent`, never following a link:
// what is in it goes whatever it is, for the folder is one of the program's.
void remove_folder(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    for (const auto& entry : names_in(fd))
        if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(fd, entry.c_str(), AT_REMOVEDIR);
    ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Removes the download's own folder with whatever WebKit left in it.
void remove_staging(Download& d) {
    if (d.staging.empty()) return;
    const int parent = ::open(d.staging.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent >= 0) {
        remove_folder(parent, d.staging.filename().c_str());
        ::close(parent);
    }
    d.staging.clear();
}

// Opens the Downloads folder, which the file goes into at the end whatever
// that path names by then, and makes the download's own folder, where WebKit
// writes it.
void prepare(Download& d) {
    d.folder_fd = ::open(d.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.folder_fd < 0 || ::faccessat(d.folder_fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        d.failure = why_not_written(errno, d.folder);
        return;
    }
    const fs::path root = staging_root(*d.app, d.failure);
    if (root.empty()) return;
    std::string made = (root / kStagingPrefix).string() + "XXXXXX";
    if (!::mkdtemp(made.data())) {
        d.failure = "the folder " + root.string() + " cannot be used for downloads under way";
        return;
    }
    d.staging = made;
}

// How one attempt to give the file a name in the Downloads folder went.
enum class Move { Placed, Taken, Refused, Failed };

Move moved(int error) {
    switch (error) {
        case 0:
            return Move::Placed;
        case EEXIST:
            return Move::Taken;
        // The file system knows no such operation, or not across file systems.
        case EINVAL:
        case ENOSYS:
        case EOPNOTSUPP:
        case EPERM:
        case EXDEV:
        case EISDIR:
            return Move::Refused;
        default:
            return Move::Failed;
    }
}

// Copies the whole of one open file, from its start, into another; 0 or why not.
int copy_whole(int from, int to) {
    if (::lseek(from, 0, SEEK_SET) != 0) return errno;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return errno;
            done += put;
        }
    }
}

// Gives the complete file in the download's own folder the first free
// numbered name in the Downloads folder, with operations that never replace
// what is there: a name taken meanwhile only moves it on to the next. The
// rename where the file system takes it; a link and an unlink where it does
// not; across file systems a copy, made unnamed and then linked in, or where
// that is refused, made under a name created for it.
void place(Download& d) {
    const char* from = d.plain.c_str();
    const int staging = ::open(d.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (staging < 0 || ::fstatat(staging, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        d.failure = "the downloaded file is missing";
        if (staging >= 0) ::close(staging);
        return;
    }
    enum class Way { Rename, Link, Copy, Unnamed, Created } way = Way::Rename;
    int source = -1;
    int unnamed = -1;
    bool placed = false;
    for (unsigned n = 0; n <= kMostNumbers && !placed && d.failure.empty();) {
        const std::string name = download_name::numbered(d.plain, n);
        int error = 0;
        switch (way) {
            case Way::Rename:
                if (::renameat2(staging, from, d.folder_fd, name.c_str(), RENAME_NOREPLACE) != 0) error = errno;
                break;
            case Way::Link:
                if (::linkat(staging, from, d.folder_fd, name.c_str(), 0) != 0) error = errno;
                if (error == 0) ::unlinkat(staging, from, 0);
                break;
            case Way::Copy:
                // Once: the file is copied whole before it takes any name.
                source = ::openat(staging, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (source < 0) {
                    d.failure = why_not_written(errno, d.folder);
                    continue;
                }
                unnamed = ::openat(d.folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
                way = unnamed >= 0 ? Way::Unnamed : Way::Created;
                if (unnamed >= 0)
                    if (const int copied = copy_whole(source, unnamed); copied != 0)
                        d.failure = why_not_written(copied, d.folder);
                continue;
            case Way::Unnamed:
                if (::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(unnamed)).c_str(), d.folder_fd,
                             name.c_str(), AT_SYMLINK_FOLLOW) != 0)
                    error = errno;
                // Without /proc the unnamed file cannot be named at all.
                if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0) error = ENOSYS;
                break;
            case Way::Created: {
                const int fd =
                    ::openat(d.folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (fd < 0) {
                    error = errno;
                    break;
                }
                struct stat made {};
                ::fstat(fd, &made);
                int copied = copy_whole(source, fd);
                if (::close(fd) != 0 && copied == 0) copied = errno;
                if (copied != 0) {
                    // Only the file made here goes, not one put in its place meanwhile.
                    struct stat now {};
                    if (::fstatat(d.folder_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                        now.st_dev == made.st_dev && now.st_ino == made.st_ino)
                        ::unlinkat(d.folder_fd, name.c_str(), 0);
                    d.failure = why_not_written(copied, d.folder);
                    continue;
                }
                break;
            }
        }
        switch (moved(error)) {
            case Move::Placed:
                d.name = name;
                placed = true;
                break;
            case Move::Taken:
                ++n;
                break;
            case Move::Refused:  // the same name again, the next way
                if (way == Way::Rename)
                    way = error == EXDEV ? Way::Copy : Way::Link;
                else if (way == Way::Link)
                    way = Way::Copy;
                else if (way == Way::Unnamed)
                    way = Way::Created;
                else
                    d.failure = why_not_written(error, d.folder);
                break;
            case Move::Failed:
                d.failure = why_not_written(error, d.folder);
                break;
        }
    }
    if (!placed && d.failure.empty())
        d.failure = "the folder " + d.folder.string() + " already holds too many files of that name";
    if (source >= 0) ::close(source);
    if (unnamed >= 0) ::close(unnamed);
    ::close(staging);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
    auto& d = *static_cast<Download*>(data);
    if (!d.app) {  // the application has gone
        webkit_download_cancel(download);
        return TRUE;
    }
    const std::string plain = download_name::plain_file_name(suggested ? suggested : "");
    d.plain = d.name = plain;
    d.folder = downloads_folder(d.failure);
    if (d.failure.empty()) prepare(d);
    if (!d.failure.empty()) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // WebKit writes the file, and the part file beside it, only in the
    // download's own folder, where nothing else writes and nothing is there
    // to overwrite.
    g_autofree char* uri = g_filename_to_uri((d.staging / plain).c_str(), nullptr, nullptr);
    if (!uri) {  // a data folder that is no full path
        d.failure = "the folder " + d.staging.parent_path().string() + " is not a full path";
        remove_staging(d);
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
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
    remove_staging(d);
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
    place(d);
    remove_staging(d);
    if (!d.failure.empty()) {
        tell(d, kFailedTitle, "Could not save " + d.name + ": " + d.failure + ".", false);
        return;
    }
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

void forget_downloads(App& app) {
    // The downloads under way end with the application: their data goes and
    // so do their notifications, which offer a Cancel nothing would answer.
    // Cancelling one may let WebKit drop it, and the set with it.
    std::vector<std::shared_ptr<Notice>> notices;
    GtkNotifier* notifier = notifier_of(&app);
    const std::vector<Download*> live(live_downloads().begin(), live_downloads().end());
    for (Download* d : live) {
        if (!live_downloads().count(d) || d->app != &app) continue;
        WebKitDownload* download = d->download;
        const bool under_way = !d->ended;
        d->ended = true;
        d->app = nullptr;
        if (!under_way) continue;
        remove_staging(*d);
        notices.push_back(d->notice);
        g_object_ref(download);
        webkit_download_cancel(download);
        g_object_unref(download);
    }
    // Waits for the server's answer, so that the close is there before the
    // program ends.
    if (notifier && !notices.empty())
        (void)notifier->run_on_notifier_thread([&notices]() -> Status {
            for (const auto& notice : notices)
                if (notice->shown) notify_notification_close(notice->shown, nullptr);
            return success();
        });
}

void remove_left_downloads(App& app) {
    auto data = app.app_data_dir();
    if (!data) return;
    const fs::path root = *data / kStagingFolder;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid())
        for (const auto& name : names_in(fd))
            if (staging_name(name) && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
                remove_folder(fd, name.c_str());
    ::close(fd);
}

}  // namespace halyx_desktop::shell::gtk
