// Faults of the file system under the real save procedures of the three JSON
// files ("preferences.json", "onboarding.json", "delivered.json") and the
// set-up step: a kill -9 in the middle of saving, a data directory that
// cannot be written, and a full disk. Each fault runs in a child process, so
// that it can be killed, drop its privileges or mount a file system of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "app/setup.h"
#include "delivery/delivery.h"
#include "fake_shell/fake_app.h"
#include "onboarding/history.h"
#include "preferences/settings.h"
#include "preferences/store.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;

namespace {

// Runs body in a child process and returns its report, or why there is none.
std::string in_child(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const std::string report = body();
        for (std::size_t done = 0; done < report.size();) {
            const ssize_t n = write(out[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "[the child did not end normally]";
    return report;
}

constexpr uid_t kNobody = 65534;

// Root writes anywhere, so a directory that cannot be written needs another
// user: the child becomes nobody, who owns the directory but may not write
// it. Returns an error text, empty on success.
std::string drop_root() {
    if (geteuid() != 0) return {};
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
        return std::string("cannot drop privileges: ") + std::strerror(errno);
    return {};
}

// The three files' writers and readers on one directory, as the application
// uses them: the preferences store's save, the introduction's save and the
// delivered history's save.
struct Files {
    explicit Files(const fs::path& dir) : dir(dir), app(dir) {
        auto prefs = preferences::load_preferences(dir / "preferences.json");
        settings = std::make_shared<preferences::Settings>(dir / "preferences.json",
                                                            prefs ? *prefs : preferences::PreferencesMap{});
        {
            std::lock_guard lock(settings->accounts.mutex);
            settings->accounts.value.account = "acct";
        }
        app.manage(settings);
        if (auto h = onboarding::load_history(dir / "onboarding.json")) completed = *h;
        if (auto d = delivery::load_delivered(dir / "delivered.json")) delivered = *d;
    }

    std::int64_t muted_until() {
        std::lock_guard lock(settings->accounts.mutex);
        auto& map = settings->accounts.value.preferences;
        return map.count("acct") ? map.at("acct").mutedUntil : 0;
    }

    // Saves all three with round i; the failure texts, empty when all were saved.
    std::string save(std::int64_t i, std::size_t extra = 0) {
        std::string failures;
        Status prefs = preferences::update_account_preferences(app, "acct", [&](preferences::Preferences& p) {
            p.mutedUntil = i;
        });
        if (!prefs) failures += "preferences: " + prefs.error() + "\n";
        auto history = completed;
        history.insert("account-" + std::to_string(i) + std::string(extra, 'x'));
        auto encoded = onboarding::encode_history(history);
        if (auto saved = onboarding::save_history(dir / "onboarding.json", *encoded); !saved)
            failures += "onboarding: " + saved.error + "\n";
        else
            completed = std::move(history);
        delivered.ids["team:" + std::to_string(i) + std::string(extra, 'x')] = static_cast<std::uint64_t>(i);
        if (Status st = delivery::save_delivered(delivered, dir / "delivered.json"); !st)
            failures += "delivered: " + st.error() + "\n";
        return failures;
    }

    fs::path dir;
    fake::FakeApp app;
    std::shared_ptr<preferences::Settings> settings;
    std::set<std::string> completed;
    delivery::Delivered delivered;
};

// Each file that exists reads back with its own reader and is exactly what
// the writer makes of what was read: whole, never a mixture or empty.
std::string whole_files(const fs::path& dir) {
    std::string faults;
    auto check = [&](const char* name, const std::function<Result<std::string>(const fs::path&)>& reread) {
        const fs::path file = dir / name;
        if (!fs::exists(file)) return;
        auto written = reread(file);
        if (!written) faults += std::string(name) + " does not read: " + written.error() + "\n";
        else if (*written != read_text(file)) faults += std::string(name) + " is not one whole save\n";
    };
    check("preferences.json", [](const fs::path& f) -> Result<std::string> {
        auto map = preferences::load_preferences(f);
        if (!map) return fail(map.error());
        return preferences::serialize_preferences_map(*map);
    });
    check("onboarding.json", [](const fs::path& f) -> Result<std::string> {
        auto set = onboarding::load_history(f);
        if (!set) return fail(set.error());
        return onboarding::encode_history(*set);
    });
    check("delivered.json", [](const fs::path& f) -> Result<std::string> {
        auto history = delivery::load_delivered(f);
        if (!history) return fail(history.error());
        return json_record::write(*history);
    });
    return faults;
}

}  // namespace

TEST(FileFaults, AKillDuringSavesLeavesEveryFileOldOrNew) {
    TempDir dir;
    {
        // Some bulk, so that a save takes long enough to be caught in the middle.
        preferences::PreferencesMap others;
        for (int i = 0; i < 300; ++i) others["other-" + std::to_string(i)] = preferences::Preferences{};
        ASSERT_TRUE(atomic_file::atomic_save(dir / "preferences.json", *preferences::serialize_preferences_map(others)));
    }
    // The saver is made once; each child inherits it and saves at once, so
    // that the kill lands in the save loop.
    Files files(dir.path());
    ASSERT_EQ(files.save(1), "");
    std::mt19937 random(std::random_device{}());
    constexpr const char* kTemporaries[] = {"preferences.tmp", "onboarding.tmp", "delivered.tmp"};
    // Kill until several kills have landed between a temporary file's write
    // and its rename, the moment that matters. Under the sanitizers each fork
    // copies their large mappings, so fewer suffice.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kWanted = 3;
#else
    constexpr int kWanted = 10;
#endif
    // What the child tells of its saves, in memory it shares with this process.
    struct Saves {
        std::atomic<int> done;
        std::atomic<std::int64_t> last_took_us;
    };
    auto* saves = static_cast<Saves*>(
        mmap(nullptr, sizeof(Saves), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(saves, MAP_FAILED);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int caught_mid_save = 0;
    int round = 0;
    for (; caught_mid_save < kWanted && std::chrono::steady_clock::now() < give_up; ++round) {
        // The child runs its save loop; on a loaded machine (or under the
        // sanitizers) a new process may run only well after fork returns, and
        // its first save, which copies the memory it writes, is slower.
        // Once it has saved twice, it is held still at random moments over
        // two saves' time, timed as they run now, until one falls inside a
        // save (a temporary file is there) or ten have passed; most fall
        // elsewhere. The kill lands where it is held.
        saves->done = 0;
        const auto forked = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            for (std::int64_t i = 2 + round * 1000000LL;; ++i) {
                const auto began = std::chrono::steady_clock::now();
                (void)files.save(i);
                saves->last_took_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - began)
                                          .count();
                ++saves->done;
            }
        }
        ASSERT_GT(pid, 0);
        while (saves->done < 2 && std::chrono::steady_clock::now() < forked + std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        const bool saving = saves->done >= 2;
        for (int held = 0; saving; ++held) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (2 * saves->last_took_us + 1)));
            kill(pid, SIGSTOP);
            waitpid(pid, nullptr, WUNTRACED);
            if (held == 9 || std::any_of(std::begin(kTemporaries), std::end(kTemporaries),
                                         [&](const char* temp) { return fs::exists(dir / temp); }))
                break;
            kill(pid, SIGCONT);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_TRUE(saving) << "the child did not save twice in 20 s";
        EXPECT_EQ(whole_files(dir.path()), "") << "after kill " << round;
        // Counted once: the leftover goes.
        for (const char* temp : kTemporaries)
            if (fs::remove(dir / temp)) ++caught_mid_save;
    }
    for (const char* name : {"preferences.json", "onboarding.json", "delivered.json"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_GT(caught_mid_save, 0);
    std::printf("%d kills; %d left a temporary file behind, interrupted in a save\n", round, caught_mid_save);
    munmap(saves, sizeof(Saves));
}

TEST(FileFaults, ADataDirectoryThatCannotBeWrittenLosesNothing) {
    TempDir home;
    const fs::path dir = home / "data";
    fs::create_directories(dir);
    {
        Files files(dir);
        ASSERT_EQ(files.save(1), "");
    }
    const std::string prefs = read_text(dir / "preferences.json");
    const std::string onboarding = read_text(dir / "onboarding.json");
    const std::string delivered = read_text(dir / "delivered.json");
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    if (geteuid() == 0) {
        // Everything belongs to the user the child becomes.
        ASSERT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
        for (const auto& entry : fs::directory_iterator(dir))
            ASSERT_EQ(chown(entry.path().c_str(), kNobody, kNobody), 0);
    }

    const std::string report = in_child([&]() -> std::string {
        if (auto error = drop_root(); !error.empty()) return error;
        std::ostringstream out;
        // Set-up stops at the icon, the first file it writes.
        fake::FakeApp app(dir);
        Status setup = setup_app(app);
        out << "set-up: " << (setup ? std::string("succeeded") : setup.error())
            << (app.state<preferences::Settings>() ? ", went on" : "") << "\n";
        // A running application's saves fail; memory keeps the old values.
        Files files(dir);
        out << files.save(2);
        out << "in memory: muted until " << files.muted_until() << ", " << files.completed.size()
            << " completed\n";
        return out.str();
    });
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(report,
              "set-up: " + (dir / "notification-icon.png").string() + ": Permission denied\n"
              "preferences: Could not save desktop preferences\n"
              "onboarding: Permission denied\n"
              "delivered: Permission denied\n"
              "in memory: muted until 1, 1 completed\n");
    EXPECT_EQ(read_text(dir / "preferences.json"), prefs);
    EXPECT_EQ(read_text(dir / "onboarding.json"), onboarding);
    EXPECT_EQ(read_text(dir / "delivered.json"), delivered);
}

TEST(FileFaults, AFullDiskLosesNothing) {
    TempDir dir;
    const std::string report = in_child([&]() -> std::string {
        std::ostringstream out;
        // A small file system of the child's own, where one is allowed;
        // otherwise each temporary file is /dev/full, where every write
        // fails with the same "No space left on device".
        const bool tmpfs = unshare(CLONE_NEWNS) == 0 &&
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") == 0;
        std::printf("full disk: %s\n", tmpfs ? "a 256 KiB tmpfs filled up" : "temporary files on /dev/full");
        std::fflush(stdout);
        Files files(dir.path());
        if (!files.save(1).empty()) return "the first save failed";
        const std::string before = read_text(dir / "preferences.json") + read_text(dir / "onboarding.json") +
                                   read_text(dir / "delivered.json");
        const fs::path filler = dir / "filler";
        if (tmpfs) {
            // Fill what is left, leaving too little for the next saves.
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'f');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
        } else {
            for (const char* temp : {"preferences.tmp", "onboarding.tmp", "delivered.tmp"})
                fs::create_symlink("/dev/full", dir / temp);
        }
        // Saves that grow the files: each fails, nothing on disk or in memory changes.
        out << files.save(2, 8192);
        const std::string after = read_text(dir / "preferences.json") + read_text(dir / "onboarding.json") +
                                  read_text(dir / "delivered.json");
        out << "files " << (after == before ? "unchanged" : "CHANGED") << ", muted until " << files.muted_until()
            << "\n";
        // Room again: the next saves succeed and write everything.
        fs::remove(filler);
        for (const char* temp : {"preferences.tmp", "onboarding.tmp", "delivered.tmp"}) fs::remove(dir / temp);
        out << files.save(3) << whole_files(dir.path()) << "then saved: muted until " << files.muted_until()
            << ", " << files.delivered.ids.size() << " delivered\n";
        return out.str();
    });
    EXPECT_EQ(report,
              "preferences: Could not save desktop preferences\n"
              "onboarding: No space left on device\n"
              "delivered: No space left on device\n"
              "files unchanged, muted until 1\n"
              "then saved: muted until 3, 3 delivered\n");
}
