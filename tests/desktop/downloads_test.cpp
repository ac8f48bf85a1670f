// What the user's clicks on download links in the main window save, where,
// and what the desktop notifications say of it: real clicks (xdotool), the
// real web engine, dunst.
#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop_app.h"
#include "dunst_history.h"
#include "notify_calls.h"
#include "pump.h"
#include "test_pages.h"

#include "desktop/windows.h"
#include "shell/gtk/gtk_windows.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using namespace std::chrono_literals;
using halyx_desktop::testing::dunst_history;
using halyx_desktop::testing::evaluate;
using halyx_desktop::testing::files_in;
using halyx_desktop::testing::NotifyCalls;
using halyx_desktop::testing::on_desktop;
using halyx_desktop::testing::PageServer;
using halyx_desktop::testing::pump_for;
using halyx_desktop::testing::pump_until;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::run_command;
using halyx_desktop::testing::save_screenshot;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::wait_for;
using halyx_desktop::testing::write_text;
using shell::gtk::GtkWindows;

namespace {

using Shown = std::vector<std::pair<std::string, std::string>>;

// This process's home folder and its user-dirs.dirs, with the Downloads
// folder set to the line's value (none when nullopt). GLib finds the home
// and configuration folders once per process: false when it already had.
// The file it is told to read again.
bool use_home(const fs::path& home, const std::optional<std::string>& download_dir) {
    fs::create_directories(home / ".config");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    fs::remove(home / ".config" / "user-dirs.dirs");
    if (download_dir) write_text(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + *download_dir + "\"\n");
    // Read again for a setting changed within the test.
    g_reload_user_special_dirs_cache();
    return g_get_home_dir() == home.string() && g_get_user_config_dir() == (home / ".config").string();
}

// A page of links, one a line, each 50 pixels high, by id.
std::string links(const std::map<std::string, std::string>& by_id) {
    std::string page = "<body style='margin:0;font:16px sans-serif'>";
    for (const auto& [id, href] : by_id)
        page += "<a id='" + id + "' href='" + href + "' style='display:block;height:50px'>" + id + "</a>";
    return page + "</body>";
}

// A real click of the user's on the middle of the page's element.
void click(GtkWindows& windows, const std::string& id) {
    WebKitWebView* view = windows.web_view("main");
    const auto middle = evaluate(view, "(() => { const r = document.getElementById('" + id +
                                           "').getBoundingClientRect();"
                                           " return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    ASSERT_TRUE(middle.is_array()) << id;
    int x = 0, y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(view), windows.toplevel("main"), middle[0].get<int>(),
                                                 middle[1].get<int>(), &x, &y));
    run_command("xdotool search --onlyvisible --name '^Halyx$' mousemove --window %1 " + std::to_string(x) + " " +
                std::to_string(y) + " click 1");
}

// The main window on the service's page, ready for clicks.
void open_service(shell::App& app, GtkWindows& windows, const PageServer& service) {
    auto start = url::parse(service.origin() + "/");
    ASSERT_TRUE(start);
    ASSERT_TRUE(build_main_window(app, *start, url::origin_of(*start), true));
    ASSERT_TRUE(pump_until([&] { return windows.url("main") == service.origin() + "/"; }, 20s));
    ASSERT_TRUE(wait_for(windows.web_view("main"), "document.querySelector('a') && document.readyState == 'complete'"));
}

int displayed() { return std::atoi(run_command("dunstctl count displayed").c_str()); }

// The program's folder for its downloads under way (XDG_DATA_HOME is the
// private desktop's).
fs::path staging_folder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    return fs::path(data ? data : "") / "app.halyxware.desktop" / "partial-downloads";
}

// Every file in the folder and the folders in it, by its path in it.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.insert(fs::relative(it->path(), dir).string());
    return names;
}

// Whether WebKit writes the file's part somewhere in the staging folder.
bool being_written(const std::string& name) {
    for (const auto& file : files_below(staging_folder()))
        if (file.ends_with("/" + name + ".wkdownload")) return true;
    return false;
}

// Puts a link at the path in one step, whatever is there, as another program
// would (a rename over it).
void plant_link(const fs::path& at, const fs::path& to) {
    const fs::path made = at.parent_path() / ".planted";
    fs::create_symlink(to, made);
    fs::rename(made, at);
}

}  // namespace

// Each click on the same link saves a file of its own, numbered as browsers
// number them, and leaves the ones before as they were; a file or a folder
// of the user's that has the server's name stays untouched.
TEST(Downloads, EachClickSavesAFileOfItsOwnAndNothingThereIsReplacedOrRemoved) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    TempDir temp;
    const fs::path downloads = temp.path() / "downloads";
    ASSERT_TRUE(use_home(temp.path() / "home", downloads.string())) << "run this test in a process of its own";
    fs::create_directories(downloads / "notes.txt");
    write_text(downloads / "export.csv", "the user's own\n");

    PageServer service({});
    service.pages["/"] = links({{"report.csv", "/files/report.csv"}, {"export.csv", "/files/export.csv"},
                                {"notes.txt", "/files/notes.txt"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        open_service(app, windows, service);
        const std::pair<std::string, std::string> clicks[] = {{"report.csv", "report.csv"},
                                                              {"report.csv", "report (1).csv"},
                                                              {"report.csv", "report (2).csv"},
                                                              {"export.csv", "export (1).csv"},
                                                              {"notes.txt", "notes (1).txt"}};
        struct stat first {};
        for (const auto& [link, saved] : clicks) {
            click(windows, link);
            EXPECT_TRUE(pump_until([&] { return read_text(downloads / saved) == "saved " + link + "\n"; }, 20s))
                << saved << " after a click on " << link << "; the folder holds "
                << ::testing::PrintToString(files_in(downloads));
            if (saved == link && ::stat((downloads / saved).c_str(), &first) != 0) ADD_FAILURE() << saved;
        }
        pump_for(500ms);
        save_screenshot(windows.toplevel("main"), "downloads-numbered.png");
        // The first is still the same file.
        struct stat now {};
        ASSERT_EQ(::stat((downloads / "report.csv").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, first.st_ino);
    });
    EXPECT_EQ(files_in(downloads), (std::set<std::string>{"report.csv", "report (1).csv", "report (2).csv",
                                                          "export.csv", "export (1).csv", "notes.txt",
                                                          "notes (1).txt"}));
    EXPECT_EQ(read_text(downloads / "report.csv"), "saved report.csv\n");
    EXPECT_EQ(read_text(downloads / "export.csv"), "the user's own\n");
    EXPECT_TRUE(fs::is_directory(downloads / "notes.txt"));
    EXPECT_TRUE(fs::is_empty(downloads / "notes.txt"));
}

// Whatever name the server gives, the file lands as a plain one in the
// Downloads folder: no folder part, nothing hidden, no control character, a
// name the file system takes.
TEST(Downloads, AnyNameTheServerGivesSavesAPlainFileInTheDownloadsFolder) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    TempDir temp;
    const fs::path home = temp.path() / "home";
    const fs::path downloads = temp.path() / "downloads";
    ASSERT_TRUE(use_home(home, downloads.string())) << "run this test in a process of its own";
    fs::create_directories(downloads);

    const std::string long_stem(300, 'a');
    const struct {
        std::string link;
        std::string disposition;
        std::string saved;
    } cases[] = {
        // First, while the folder is empty: a name of nothing but dots names no file in it.
        {"dots", "attachment; filename=\"..\"", "download"},
        {"up", "attachment; filename=\"../../.profile\"", "profile"},
        {"absolute", "attachment; filename=\"/etc/cron.d/job\"", "job"},
        {"controls", "attachment; filename*=UTF-8''..%2F.secret%0Aname%01.txt", "secret_name_.txt"},
        {"long", "attachment; filename=\"" + long_stem + ".pdf\"", std::string(240, 'a') + ".pdf"},
    };
    PageServer service({});
    std::map<std::string, std::string> by_id;
    for (const auto& c : cases) {
        by_id[c.link] = "/files/" + c.link;
        service.dispositions["/files/" + c.link] = c.disposition;
    }
    service.pages["/"] = links(by_id);
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        open_service(app, windows, service);
        for (const auto& c : cases) {
            click(windows, c.link);
            EXPECT_TRUE(pump_until([&] { return read_text(downloads / c.saved) == "saved " + c.link + "\n"; }, 20s))
                << c.disposition << ": the folder holds " << ::testing::PrintToString(files_in(downloads));
        }
        pump_for(500ms);
    });
    std::set<std::string> saved;
    for (const auto& c : cases) saved.insert(c.saved);
    EXPECT_EQ(files_in(downloads), saved);
    EXPECT_EQ(files_in(temp.path()), (std::set<std::string>{"home", "downloads"}));
    EXPECT_EQ(files_in(home), (std::set<std::string>{".config"}));
}

// Where no Downloads folder is set, or the home folder is, files go to
// "Downloads" in the home folder, made for them. A folder set that is not
// there fails the download, and a notification says why; nothing is written.
TEST(Downloads, TheDownloadsFolderIsTheOneSetOrDownloadsInTheHomeFolder) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    TempDir temp;
    const fs::path home = temp.path() / "home";
    ASSERT_TRUE(use_home(home, std::nullopt)) << "run this test in a process of its own";
    write_text(home / "a-file", "not a folder\n");

    const struct {
        std::optional<std::string> setting;
        std::string failure;  // the notification's text; none when it is saved in ~/Downloads
    } cases[] = {
        {std::nullopt, ""},
        {"$HOME/", ""},
        {"$HOME/missing", "Could not save report.csv: the folder " + (home / "missing").string() + " does not exist."},
        {"$HOME/a-file", "Could not save report.csv: " + (home / "a-file").string() + " is not a folder."},
    };
    PageServer service({});
    service.pages["/"] = links({{"report.csv", "/files/report.csv"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        open_service(app, windows, service);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.setting.value_or("no setting"));
            ASSERT_TRUE(use_home(home, c.setting));
            const long asked = service.times("/files/report.csv");
            click(windows, "report.csv");
            ASSERT_TRUE(pump_until([&] { return service.times("/files/report.csv") > asked; }, 20s));
            if (c.failure.empty()) {
                EXPECT_TRUE(pump_until([&] { return read_text(home / "Downloads" / "report.csv") != ""; }, 20s));
                EXPECT_EQ(files_in(home / "Downloads"), std::set<std::string>{"report.csv"});
                EXPECT_EQ(files_in(home), (std::set<std::string>{".config", "Downloads", "a-file"}));
                fs::remove_all(home / "Downloads");
                continue;
            }
            const std::pair<std::string, std::string> failed{"Download failed", c.failure};
            Shown shown;
            EXPECT_TRUE(pump_until([&] {
                shown = dunst_history();
                return std::find(shown.begin(), shown.end(), failed) != shown.end();
            }, 20s)) << ::testing::PrintToString(shown);
            EXPECT_EQ(files_in(home), (std::set<std::string>{".config", "a-file"}));
            EXPECT_EQ(read_text(home / "a-file"), "not a folder\n");
        }
    });
}

// While a file is saved, a notification names it and its folder and offers
// to cancel it; the same notification then says it is saved. Cancel stops a
// download that would not end and leaves no file of it. The notifications
// are the application's, as all its others.
TEST(Downloads, NotificationsSayWhatIsSavedWhereAndCancelStopsIt) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    TempDir temp;
    const fs::path downloads = temp.path() / "downloads";
    ASSERT_TRUE(use_home(temp.path() / "home", downloads.string())) << "run this test in a process of its own";
    fs::create_directories(downloads);
    NotifyCalls monitor;
    ASSERT_TRUE(monitor.watching());

    PageServer service({});
    service.pages["/"] = links({{"report.csv", "/files/report.csv"}, {"big.bin", "/stalls/big.bin"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        open_service(app, windows, service);
        click(windows, "report.csv");
        EXPECT_TRUE(pump_until([&] { return read_text(downloads / "report.csv") == "saved report.csv\n"; }, 20s));
        EXPECT_TRUE(pump_until([&] { return displayed() == 1; }, 20s));
        // The saved notification replaces the first once WebKit has said it finished.
        pump_for(1000ms);
        EXPECT_EQ(dunst_history(), (Shown{{"Downloaded report.csv", "It is saved in " + downloads.string() + "."}}));

        click(windows, "big.bin");
        ASSERT_TRUE(pump_until([&] { return displayed() == 1; }, 20s));
        // Written where nothing else writes; the Downloads folder only gets the whole file.
        EXPECT_TRUE(pump_until([&] { return being_written("big.bin"); }, 20s))
            << ::testing::PrintToString(files_below(staging_folder()));
        EXPECT_EQ(files_in(downloads), std::set<std::string>{"report.csv"});
        // The whole screen, with dunst's notification on it.
        fs::create_directories(fs::path(HALYX_BUILD_DIR) / "screenshots");
        run_command(std::string(HALYX_SCREENSHOT) + " '" HALYX_BUILD_DIR "/screenshots/download-notification.png'");
        run_command("dunstctl action 0");
        EXPECT_TRUE(pump_until([&] { return displayed() == 0; }, 20s));
        EXPECT_TRUE(pump_until([&] { return files_below(staging_folder()).empty(); }, 20s))
            << ::testing::PrintToString(files_below(staging_folder()));
        EXPECT_EQ(files_in(downloads), std::set<std::string>{"report.csv"});
    });
    const auto calls = monitor.stop();
    ASSERT_EQ(calls.size(), 3u) << monitor.printed();
    const std::string saving = "Saving it in " + downloads.string() + ".";
    const std::vector<std::string> cancel{"cancel", "Cancel"};
    EXPECT_EQ(calls[0].summary, "Downloading report.csv");
    EXPECT_EQ(calls[0].body, saving);
    EXPECT_EQ(calls[0].actions, cancel);
    EXPECT_EQ(calls[0].replaces_id, 0u);
    EXPECT_EQ(calls[1].summary, "Downloaded report.csv");
    EXPECT_NE(calls[1].replaces_id, 0u);
    EXPECT_EQ(calls[1].actions, std::vector<std::string>{});
    EXPECT_EQ(calls[2].summary, "Downloading big.bin");
    EXPECT_EQ(calls[2].body, saving);
    EXPECT_EQ(calls[2].actions, cancel);
    for (const auto& call : calls) {
        EXPECT_EQ(call.app_name, "Halyx");
        EXPECT_EQ(call.desktop_entry, "app.halyxware.desktop");
    }
}

// While a download runs, another program with a hand in the Downloads folder
// deletes and takes its name, and puts links there to files outside it: at
// the name, at the name WebKit's part file has beside it, at the next free
// name. Nothing is written there until the file is whole, nothing there is
// replaced or followed, and the file then takes the first name free, which
// its notification gives. So too where the Downloads folder is on another
// file system than the program's data, and the file is copied there.
TEST(Downloads, ARunningDownloadNeverWritesThroughWhatAnotherProgramPutsInTheFolder) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    TempDir temp;
    const fs::path outside = temp.path() / "outside";
    ASSERT_TRUE(use_home(temp.path() / "home", std::nullopt)) << "run this test in a process of its own";
    // A folder on another file system, where there is one (tmpfs).
    std::vector<fs::path> folders{temp.path() / "downloads"};
    std::string on_tmpfs = "/dev/shm/halyx-downloads-XXXXXX";
    struct stat data {}, shm {};
    fs::create_directories(staging_folder());
    if (::stat(staging_folder().c_str(), &data) == 0 && ::stat("/dev/shm", &shm) == 0 && data.st_dev != shm.st_dev &&
        ::mkdtemp(on_tmpfs.data()))
        folders.emplace_back(on_tmpfs);
    else
        std::printf("No other file system to save in: the copy into one is not tried.\n");

    PageServer service({});
    service.pages["/"] = links({{"report.csv", "/held/report.csv"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        open_service(app, windows, service);
        Shown shown;  // newest first, as dunst keeps them
        for (const fs::path& downloads : folders) {
            SCOPED_TRACE(downloads);
            ASSERT_TRUE(use_home(temp.path() / "home", downloads.string()));
            fs::create_directories(downloads);
            fs::create_directories(outside);
            write_text(outside / "first", "outside, first\n");
            write_text(outside / "second", "outside, second\n");

            click(windows, "report.csv");
            ASSERT_TRUE(pump_until([&] { return displayed() == 1; }, 20s));
            EXPECT_TRUE(pump_until([&] { return being_written("report.csv"); }, 20s))
                << ::testing::PrintToString(files_below(staging_folder()));
            EXPECT_EQ(files_in(downloads), std::set<std::string>{});

            // The user's own file under the name, whatever was there.
            fs::remove(downloads / "report.csv");
            write_text(downloads / "report.csv", "the user's own\n");
            plant_link(downloads / "report.csv.wkdownload", outside / "first");
            plant_link(downloads / "report (1).csv", outside / "second");
            pump_for(300ms);
            EXPECT_EQ(files_in(downloads),
                      (std::set<std::string>{"report.csv", "report.csv.wkdownload", "report (1).csv"}));

            service.finish("/held/report.csv");
            const std::string whole = PageServer::first_part() + "saved report.csv\n";
            EXPECT_TRUE(pump_until([&] { return read_text(downloads / "report (2).csv") == whole; }, 20s))
                << ::testing::PrintToString(files_in(downloads));
            pump_for(1000ms);
            shown.insert(shown.begin(), {"Downloaded report (2).csv", "It is saved in " + downloads.string() + "."});
            EXPECT_EQ(dunst_history(), shown);

            EXPECT_EQ(read_text(downloads / "report.csv"), "the user's own\n");
            EXPECT_EQ(read_text(outside / "first"), "outside, first\n");
            EXPECT_EQ(read_text(outside / "second"), "outside, second\n");
            EXPECT_EQ(files_in(outside), (std::set<std::string>{"first", "second"}));
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(downloads / "report.csv.wkdownload", ec), outside / "first");
            EXPECT_EQ(fs::read_symlink(downloads / "report (1).csv", ec), outside / "second");
            EXPECT_EQ(files_in(downloads), (std::set<std::string>{"report.csv", "report.csv.wkdownload",
                                                                  "report (1).csv", "report (2).csv"}));
            EXPECT_EQ(files_below(staging_folder()), std::set<std::string>{});
            fs::remove_all(outside);
        }
    });
    if (folders.size() > 1) fs::remove_all(folders.back());
}

// A download that cannot finish leaves nothing behind: not when WebKit's
// network process ends under it, nor when the program quits while it runs,
// which also closes its notification with its Cancel.
TEST(Downloads, ADownloadThatCannotFinishLeavesNoFileAndQuitClosesItsNotification) {
    ASSERT_NE(run_command("command -v xdotool"), "") << "xdotool is missing: scripts/install-deps.sh";
    TempDir temp;
    const fs::path downloads = temp.path() / "downloads";
    ASSERT_TRUE(use_home(temp.path() / "home", downloads.string())) << "run this test in a process of its own";
    fs::create_directories(downloads);

    PageServer service({});
    service.pages["/"] = links({{"big.bin", "/stalls/big.bin"}, {"huge.bin", "/stalls/huge.bin"}});
    on_desktop([&](shell::App& app, GtkWindows& windows) {
        open_service(app, windows, service);
        click(windows, "big.bin");
        ASSERT_TRUE(pump_until([&] { return displayed() == 1; }, 20s));
        EXPECT_TRUE(pump_until([&] { return being_written("big.bin"); }, 20s))
            << ::testing::PrintToString(files_below(staging_folder()));
        int killed = 0;
        for (const auto& process : halyx_desktop::testing::descendants(::getpid()))
            if (process.name.starts_with("WebKitNetwork") && ::kill(process.pid, SIGKILL) == 0) ++killed;
        ASSERT_EQ(killed, 1);
        EXPECT_TRUE(pump_until([&] { return files_below(staging_folder()).empty(); }, 20s))
            << ::testing::PrintToString(files_below(staging_folder()));
        EXPECT_EQ(files_in(downloads), std::set<std::string>{});
        // Its notification says so, in place of the one that offered to cancel it.
        pump_for(1000ms);
        EXPECT_EQ(dunst_history(),
                  (Shown{{"Download failed", "Could not save big.bin: the download stopped unexpectedly."}}));

        // The next one, under way at quit.
        click(windows, "huge.bin");
        EXPECT_TRUE(pump_until([&] { return being_written("huge.bin"); }, 20s))
            << ::testing::PrintToString(files_below(staging_folder()));
        EXPECT_TRUE(pump_until([&] { return displayed() >= 1; }, 20s));
    });
    EXPECT_EQ(displayed(), 0);
    EXPECT_EQ(files_in(downloads), std::set<std::string>{});
    EXPECT_EQ(files_below(staging_folder()), std::set<std::string>{});
}

// What a killed program left of its downloads under way goes at the next
// start, and only that: names that only look like the program's, a link and
// what it names stay. A later launch, which hands over, removes nothing: it
// may be the running instance's download.
TEST(Downloads, TheNextStartRemovesWhatDownloadsOfAKilledProgramLeft) {
    TempDir temp;
    const fs::path staging = temp.path() / "data" / "app.halyxware.desktop" / "partial-downloads";
    const fs::path left = staging / "download-Ab3xZ9";
    fs::create_directories(left);
    write_text(left / "report.csv.wkdownload", "half a download");
    write_text(left / "report.csv", "a whole one, not yet placed");
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write_text(elsewhere / "kept", "a file a link names");
    fs::create_symlink(elsewhere / "kept", left / "link");
    std::vector<fs::path> kept;
    for (const char* name : {"download-Ab3xZ", "download-Ab3xZ90", "download-Ab3x.9", "Download-Ab3xZ9",
                             "other-Ab3xZ9"}) {
        kept.push_back(staging / name);
        fs::create_directories(kept.back());
        write_text(kept.back() / "report.csv.wkdownload", "not ours");
    }
    kept.push_back(staging / "download-LinkTo");
    fs::create_symlink(elsewhere, kept.back());
    kept.push_back(staging / "download-File00");
    write_text(kept.back(), "not a folder");

    const std::map<std::string, std::string> env{{"XDG_DATA_HOME", (temp.path() / "data").string()},
                                                 {"XDG_CONFIG_HOME", (temp.path() / "config").string()}};
    auto first = halyx_desktop::testing::spawn({HALYX_BINARY}, env);
    ASSERT_TRUE(halyx_desktop::testing::wait_until(
        [&] { return fs::exists(staging.parent_path() / "notification-icon.png"); }, 20s))
        << halyx_desktop::testing::read_all(first.err);
    EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(read_text(kept.front() / "report.csv.wkdownload"), "not ours");
    EXPECT_EQ(files_in(elsewhere), std::set<std::string>{"kept"});
    EXPECT_EQ(read_text(elsewhere / "kept"), "a file a link names");

    // The running instance's download, as far as a later launch can tell.
    fs::create_directories(left);
    write_text(left / "report.csv.wkdownload", "a download under way");
    auto second = halyx_desktop::testing::spawn({HALYX_BINARY}, env);
    EXPECT_EQ(halyx_desktop::testing::wait_exit(second.pid, 60s), 0);
    EXPECT_EQ(read_text(left / "report.csv.wkdownload"), "a download under way");

    ::kill(first.pid, SIGTERM);
    halyx_desktop::testing::wait_exit(first.pid, 10s);
}
