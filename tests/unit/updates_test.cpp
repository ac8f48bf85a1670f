// The self-update operations against the fake shell: progress, the checks
// that end before the network, the lock rules, the install and the loop's
// timing on a test clock. The feed and downloads over HTTPS are in
// tests/updates.
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <limits>

#include "app/setup.h"
#include "fake_shell/fake_app.h"
#include "preferences/settings.h"
#include "shell/program.h"
#include "support/files.h"
#include "support/update_state.h"
#include "updates/updater.h"
#include "updates/updates.h"

using namespace halyx_desktop;
using namespace halyx_desktop::updates;
using namespace std::chrono_literals;
using halyx_desktop::testing::read_text;
using halyx_desktop::testing::TempDir;
using halyx_desktop::testing::write_text;

namespace {

class UpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.manage(settings);
        app.manage(updates);
    }

    std::string message() { return halyx_desktop::testing::update_message(*updates); }
    std::optional<ReadyUpdate> ready() { return halyx_desktop::testing::ready_update(*updates); }
    void make_ready(const std::string& version, const std::string& package) {
        halyx_desktop::testing::make_ready(*updates, version, package);
    }
    void sign_in(std::optional<std::string> account, bool auto_updates = true) {
        std::lock_guard lock(settings->accounts.mutex);
        settings->accounts.value.account = account;
        if (account) settings->accounts.value.preferences[*account].autoUpdates = auto_updates;
    }
    // A source whose check ends before any network wait.
    UpdateSource source(std::string feed) {
        UpdateSource s = compiled_update_source(app);
        s.feed_url = std::move(feed);
        return s;
    }

    TempDir dir;
    fake::FakeApp app{dir.path()};
    std::shared_ptr<preferences::Settings> settings =
        std::make_shared<preferences::Settings>(dir / "preferences.json", preferences::PreferencesMap{});
    std::shared_ptr<Updates> updates = std::make_shared<Updates>();
};

}  // namespace

TEST(DownloadProgress, FollowsTheReceivedShareOfTheAnnouncedTotal) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        std::optional<std::uint8_t> progress;
    };
    const Case cases[] = {
        {0, 1000, 0},
        {9, 1000, 0},       // the remainder is dropped
        {10, 1000, 1},
        {999, 1000, 99},
        {1000, 1000, 100},
        {5000, 1000, 100},  // more than announced shows 100
        {100, std::nullopt, std::nullopt},
        {100, 0, std::nullopt},
        {kMax, kMax, 1},    // the product saturates before the division
        {kMax / 100, kMax, 0},
        {1ull << 56, 1ull << 57, 50},
        {1ull << 60, 1ull << 61, 7},  // saturated: not 50
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_progress(c.received, c.total), c.progress)
            << c.received << " of " << (c.total ? std::to_string(*c.total) : "unknown");
    }
}

TEST_F(UpdatesTest, TheCompiledInSourceIsTheBuildsFeedAndTheContextsKey) {
    const auto s = compiled_update_source(app);
    EXPECT_EQ(s.feed_url, "https://halyx.test/desktop/updates/latest.json");
    EXPECT_EQ(s.public_key, app.context().updater.public_key);
    EXPECT_TRUE(s.signed_version_required);
    EXPECT_EQ(s.running.to_string(), "0.4.1");
    EXPECT_EQ(s.check_limit, 60s);
    EXPECT_EQ(s.download_limit, 180s);
}

TEST_F(UpdatesTest, BadAddressesAndKeysFailTheCheckWithTheirTexts) {
    make_ready("0.5.0", "package");
    struct Case {
        std::string feed;
        const char* text;
    };
    const Case cases[] = {
        {"not an address", "Invalid update address"},
        {"", "Invalid update address"},
        {"http://halyx.test/desktop/updates/latest.json", "Updates require a trusted HTTPS address"},
        {"https://user:secret@halyx.test/latest.json", "Updates require a trusted HTTPS address"},
        {"https://user@halyx.test/latest.json", "Updates require a trusted HTTPS address"},
    };
    for (const auto& c : cases) {
        Status st = check_for_update(app, source(c.feed));
        ASSERT_FALSE(st.ok()) << c.feed;
        EXPECT_EQ(st.error(), c.text) << c.feed;
        EXPECT_EQ(message(), c.text) << c.feed;
    }
    // The updater's own text when it cannot be built.
    auto bad_key = source("https://halyx.test/desktop/updates/latest.json");
    bad_key.public_key = "bm90IGEga2V5Cg==";
    Status st = check_for_update(app, bad_key);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "The updater's public key is not a valid Minisign key");
    EXPECT_EQ(message(), st.error());
    // None of them touched what was ready, and the progress is none again.
    EXPECT_TRUE(ready().has_value());
    EXPECT_EQ(halyx_desktop::testing::update_progress(*updates), std::nullopt);
}

TEST_F(UpdatesTest, ChecksAndInstallsExcludeEachOtherWithoutWaiting) {
    make_ready("0.5.0", "package");
    {
        std::lock_guard running(updates->check_lock);  // a check or install runs
        Status check = check_for_update(app, source("not an address"));
        ASSERT_FALSE(check.ok());
        EXPECT_EQ(check.error(), "An update check is already running");
        EXPECT_EQ(message(), "Not checked yet");  // a refused check changes nothing
        Status install = install_ready_update(app);
        ASSERT_FALSE(install.ok());
        EXPECT_EQ(install.error(), "Wait for the update check to finish");
    }
    EXPECT_EQ(app.restarts, 0);
    // Both left the lock as it was.
    EXPECT_TRUE(updates->check_lock.try_lock());
    updates->check_lock.unlock();
}

TEST_F(UpdatesTest, InstallNeedsAReadyUpdate) {
    Status st = install_ready_update(app);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Check for updates first");
    EXPECT_EQ(message(), "Not checked yet");
    EXPECT_EQ(app.restarts, 0);
}

TEST_F(UpdatesTest, InstallReplacesTheProgramFileAndRestarts) {
    app.program = dir / "halyx-desktop";
    write_text(app.program, "old program");
    ::chmod(app.program.c_str(), 0755);
    make_ready("0.5.0", "#!/bin/sh\necho new\n");

    ASSERT_TRUE(install_ready_update(app).ok());
    EXPECT_EQ(read_text(app.program), "#!/bin/sh\necho new\n");
    struct stat st {};
    ::stat(app.program.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(app.restarts, 1);
    // Only the restart ends the ready update; the status line is the check's.
    EXPECT_TRUE(ready().has_value());
    EXPECT_EQ(message(), "Not checked yet");
    EXPECT_TRUE(updates->check_lock.try_lock());
    updates->check_lock.unlock();
}

TEST_F(UpdatesTest, AFileThatCannotBeReplacedFailsAndKeepsTheUpdateReady) {
    make_ready("0.5.0", "#!/bin/sh\necho new\n");
    // Unknown, and in a directory where no file can be made (as for /usr/bin without root).
    for (const std::filesystem::path& program : {std::filesystem::path(), std::filesystem::path("/proc/self/status")}) {
        app.program = program;
        Status st = install_ready_update(app);
        ASSERT_FALSE(st.ok()) << program;
        EXPECT_EQ(st.error(), "Could not install the update");
    }
    EXPECT_EQ(app.restarts, 0);
    EXPECT_TRUE(ready().has_value());
    EXPECT_EQ(message(), "Not checked yet");
    EXPECT_TRUE(updates->check_lock.try_lock());
    updates->check_lock.unlock();
}

namespace {

std::string elf_fixture(const std::string& name) {
    return read_text(std::filesystem::path(HALYX_ELF_FIXTURES) / name);
}

// The ELF file with its header, or its PT_INTERP program header, changed in
// place (the fixtures are this machine's, so its own types read them).
std::string with_header(std::string elf, const std::function<void(ElfW(Ehdr)&)>& change) {
    ElfW(Ehdr) header;
    std::memcpy(&header, elf.data(), sizeof header);
    change(header);
    std::memcpy(elf.data(), &header, sizeof header);
    return elf;
}

std::string with_interpreter_header(std::string elf, const std::function<void(ElfW(Phdr)&, std::string&)>& change) {
    ElfW(Ehdr) header;
    std::memcpy(&header, elf.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const std::size_t at = header.e_phoff + i * header.e_phentsize;
        ElfW(Phdr) program_header;
        std::memcpy(&program_header, elf.data() + at, sizeof program_header);
        if (program_header.p_type != PT_INTERP) continue;
        change(program_header, elf);
        std::memcpy(elf.data() + at, &program_header, sizeof program_header);
        return elf;
    }
    ADD_FAILURE() << "no PT_INTERP";
    return elf;
}

// The interpreter the program names.
std::string interpreter_of(const std::string& elf) {
    std::string path;
    with_interpreter_header(elf, [&](ElfW(Phdr)& interp, std::string&) { path = elf.c_str() + interp.p_offset; });
    return path;
}

// The program naming another interpreter, written at the end of the file.
std::string with_interpreter(const std::string& elf, const std::string& path) {
    return with_interpreter_header(elf, [&](ElfW(Phdr)& interp, std::string& bytes) {
        interp.p_offset = bytes.size();
        interp.p_filesz = path.size() + 1;
        bytes += path;
        bytes += '\0';
    });
}

// Whether a replacement's sibling was left in the folder.
bool sibling_left(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".halyx-desktop.update-")) return true;
    return false;
}

}  // namespace

// A signed package may still be no program this machine can start: another
// architecture's build uploaded under this one's name, a shared library, or
// a release built on a newer system that needs a library, a symbol version or
// a function this computer lacks. It is refused before anything is
// replaced, and the update stays ready; a program that starts here is
// installed, however it is linked.
TEST_F(UpdatesTest, OnlyAPackageThisMachineCanStartIsInstalled) {
    const std::string pie = elf_fixture("pie");
    ASSERT_EQ(pie.substr(0, SELFMAG), ELFMAG);
    const auto changed = [&](std::size_t at, std::initializer_list<unsigned char> bytes) {
        std::string elf = pie;
        for (unsigned char b : bytes) elf[at++] = static_cast<char>(b);
        return elf;
    };
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(pie[at]); };
    const unsigned char other_machine = byte(EI_NIDENT + 2) == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    const unsigned char other_class = byte(EI_CLASS) == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    const unsigned char other_order = byte(EI_DATA) == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
    // This machine's loader under its real path rather than the one the program names.
    const std::string loader = std::filesystem::canonical(interpreter_of(pie));
    struct Case {
        const char* name;
        std::string package;
        bool installed;
        bool library_beside = false;  // the library needs-beside needs lies beside the program file
    };
    const Case cases[] = {
        {"a script", "#!/bin/sh\nexec true\n", true},
        {"a position-independent program", pie, true},
        {"a program that is not position-independent", elf_fixture("no-pie"), true},
        {"a static program", elf_fixture("static"), true},
        {"a static position-independent program", elf_fixture("static-pie"), true},
        {"a program naming this machine's loader by another path", with_interpreter(pie, loader), true},
        {"a program that needs a library from its own folder, there", elf_fixture("needs-beside"), true, true},
        {"a program that binds a function this computer lacks only when it calls it", elf_fixture("unbound-lazy"),
         true},
        {"another machine's build", changed(EI_NIDENT + 2, {other_machine, 0}), false},
        {"another word size", changed(EI_CLASS, {other_class}), false},
        {"another byte order", changed(EI_DATA, {other_order}), false},
        {"an object file", changed(EI_NIDENT, {ET_REL, 0}), false},
        {"a shared library", elf_fixture("shared-library"), false},
        {"a program that needs a library this computer lacks", elf_fixture("needs-beside"), false},
        {"a program that needs a newer C library", elf_fixture("needs-newer-libc"), false},
        {"a program bound at start to a function this computer lacks", elf_fixture("unbound-now"), false},
        {"a header cut short", pie.substr(0, 40), false},
        {"no program at all", "new program", false},
        {"nothing", "", false},
    };
    app.program = dir / "halyx-desktop";
    const auto library = dir / "libhalyx-beside.so";
    for (const auto& c : cases) {
        write_text(app.program, "old program");
        std::filesystem::remove(library);
        if (c.library_beside)
            std::filesystem::copy_file(std::filesystem::path(HALYX_ELF_FIXTURES) / "libraries/libhalyx-beside.so",
                                       library);
        make_ready("0.5.0", c.package);
        const int restarts = app.restarts;
        Status st = install_ready_update(app);
        EXPECT_EQ(st.ok() ? "installed" : st.error(), c.installed ? "installed" : "Could not install the update")
            << c.name;
        EXPECT_TRUE(read_text(app.program) == (c.installed ? c.package : "old program")) << c.name;
        EXPECT_EQ(app.restarts, restarts + (c.installed ? 1 : 0)) << c.name;
        EXPECT_FALSE(sibling_left(dir.path())) << c.name;
        ASSERT_TRUE(ready().has_value()) << c.name;
        EXPECT_TRUE(ready()->package == c.package) << c.name;
    }
}

// A release broken on purpose, made from a program that starts here: none
// replaces the program file, none leaves a file behind, and no program or
// library it names runs; the update stays ready. A huge one that starts is
// still installed.
TEST_F(UpdatesTest, ABrokenReleaseIsRefusedBeforeItReplacesAnything) {
    const std::string pie = elf_fixture("pie");
    ElfW(Ehdr) ehdr;
    std::memcpy(&ehdr, pie.data(), sizeof ehdr);
    // A program of the package's choosing that would hang, and leave a mark.
    const auto hanging = dir / "hanging-loader";
    write_text(hanging, "#!/bin/sh\n: > \"$0.ran\"\nexec sleep 600\n");
    ::chmod(hanging.c_str(), 0755);
    struct Case {
        const char* name;
        std::string package;
    };
    const Case cases[] = {
        {"a program header table cut short", pie.substr(0, ehdr.e_phoff + ehdr.e_phentsize * 2)},
        {"a program header table past the end",
         with_header(pie, [](ElfW(Ehdr)& h) { h.e_phoff = ~ElfW(Off){0} - 8; })},
        {"more program headers than the file holds", with_header(pie, [](ElfW(Ehdr)& h) { h.e_phnum = 0xffff; })},
        {"program headers smaller than their kind", with_header(pie, [](ElfW(Ehdr)& h) { h.e_phentsize = 8; })},
        {"an interpreter without its end",
         with_interpreter_header(pie, [](ElfW(Phdr)& interp, std::string&) { --interp.p_filesz; })},
        {"an interpreter past the end",
         with_interpreter_header(pie,
                                 [](ElfW(Phdr)& interp, std::string& bytes) { interp.p_offset = bytes.size() - 4; })},
        {"an empty interpreter", with_interpreter(pie, "")},
        {"an interpreter that is missing", with_interpreter(pie, "/nonexistent/ld-linux.so.2")},
        {"this machine's loader named relative to the current folder",
         with_interpreter(pie, std::filesystem::relative(interpreter_of(pie)).string())},
        {"an interpreter other than this machine's loader", with_interpreter(pie, hanging.string())},
        // The loader would run an audit library's code before the program's,
        // in the trace that checks the package too.
        {"a program that names an audit library", elf_fixture("names-audit")},
        {"a program that names an audit library for its libraries", elf_fixture("names-depaudit")},
    };
    app.program = dir / "halyx-desktop";
    for (const auto& c : cases) {
        write_text(app.program, "old program");
        make_ready("0.5.0", c.package);
        Status st = install_ready_update(app);
        EXPECT_EQ(st.ok() ? "installed" : st.error(), "Could not install the update") << c.name;
        EXPECT_EQ(read_text(app.program), "old program") << c.name;
        EXPECT_FALSE(sibling_left(dir.path())) << c.name;
        EXPECT_TRUE(ready().has_value()) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "hanging-loader.ran"));
    EXPECT_FALSE(std::filesystem::exists(dir / "audit-ran"));
    EXPECT_EQ(app.restarts, 0);

    // A library the program needs that never opens (a named pipe): the
    // loader is given up after the limit.
    const auto fifo = dir / "libhalyx-beside.so";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_text(app.program, "old program");
    EXPECT_FALSE(install_package(app.program, elf_fixture("needs-beside"), 1s).ok());
    EXPECT_EQ(read_text(app.program), "old program");
    EXPECT_FALSE(sibling_left(dir.path()));
    std::filesystem::remove(fifo);

    // A huge program that starts: the loader reads what it needs.
    const std::string huge = pie + std::string(std::size_t{64} << 20, '\0');
    ASSERT_TRUE(install_package(app.program, huge).ok());
    EXPECT_TRUE(read_text(app.program) == huge);
}

// The loop on the fake clock: each 30-second step moves the monotonic clock
// by 30 seconds (plus whatever the test adds), and the loop ends after a
// given number of steps.
class UpdateLoopTest : public UpdatesTest {
protected:
    struct Check {
        std::chrono::seconds started;
    };

    std::chrono::seconds mono() const {
        return std::chrono::duration_cast<std::chrono::seconds>(app.clock_.mono.time_since_epoch());
    }

    void run(int steps) {
        int taken = 0;
        run_update_loop(
            app,
            [&](std::stop_token) {
                if (taken++ == steps) return false;
                app.clock_.mono += 30s;
                app.clock_.now += 30;
                if (on_step) on_step(taken);
                return true;
            },
            [&](std::stop_token stop) {
                checks.push_back(Check{mono()});
                // A check takes its time, and may fail: it counts all the same.
                app.clock_.mono += check_duration;
                (void)check_for_update(app, source("not an address"), stop);
            },
            {});
    }

    std::vector<Check> checks;
    std::chrono::seconds check_duration{0};
    std::function<void(int step)> on_step;
};

TEST_F(UpdateLoopTest, FirstCheckAfterThirtySecondsThenSixHoursAfterTheLastEnded) {
    sign_in("u1");
    check_duration = 100s;
    run(2 * 720 + 10);
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].started, 30s);
    // The first ended at 130 s; the next 30-second step at or past 130 s + 6 h.
    EXPECT_EQ(checks[1].started, 130s + 21600s);
    EXPECT_EQ(checks[2].started, checks[1].started + 100s + 21600s);
    EXPECT_EQ(message(), "Invalid update address");
}

TEST_F(UpdateLoopTest, SleepDoesNotBringTheNextCheckForward) {
    sign_in("u1");
    // Every step also sleeps through a night: the wall clock jumps, the
    // monotonic clock does not.
    on_step = [&](int) { app.clock_.now += 8 * 3600; };
    run(719);
    ASSERT_EQ(checks.size(), 1u);
}

TEST_F(UpdateLoopTest, OnlyWhileSignedInWithAutomaticUpdates) {
    on_step = [&](int step) {
        if (step == 3) sign_in("u1", false);   // signed in, automatic updates off
        if (step == 5) sign_in("u1", true);    // turned on: due at the next step
        if (step == 7) sign_in(std::nullopt);  // signed out
        if (step == 8) sign_in("u2", true);    // another account: still six hours
    };
    run(20);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].started, 150s);
}

TEST_F(UpdateLoopTest, ChecksFromThePageDoNotMoveTheInterval) {
    sign_in("u1");
    on_step = [&](int step) {
        if (step == 100) (void)check_for_update(app, source("not an address"));
    };
    run(721);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[1].started, 30s + 21600s);
}

TEST_F(UpdateLoopTest, EndsOnStopDuringTheFirstWait) {
    std::stop_source stop;
    stop.request_stop();
    bool waited = false;
    run_update_loop(
        app,
        [&](std::stop_token s) {
            waited = true;
            return !s.stop_requested();
        },
        [&](std::stop_token) { checks.push_back({}); }, stop.get_token());
    EXPECT_TRUE(waited);
    EXPECT_TRUE(checks.empty());
}

TEST(UpdateFeedAddress, MustBeHttpsOnTheServiceHost) {
    auto service = parse_service_origin("https://halyx.example/");
    ASSERT_TRUE(service.ok());
    struct Case {
        const char* feed;
        bool accepted;
    };
    const Case cases[] = {
        {"https://halyx.example/desktop/updates/latest.json", true},
        {"https://HALYX.example:8443/desktop/updates/latest.json", true},
        {"http://halyx.example/desktop/updates/latest.json", false},
        {"https://other.example/desktop/updates/latest.json", false},
        {"https://halyx.example.evil/latest.json", false},
        {"https://user:pw@halyx.example/latest.json", false},
        {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_update_feed(c.feed, *service).ok(), c.accepted) << c.feed;
}

// The AppImage runtime exports APPIMAGE and APPDIR to every process below it:
// an inherited pair names another program, which an install must not overwrite.
TEST(ProgramFile, IsTheAppImageOnlyWhileRunningFromItsMount) {
    namespace fs = std::filesystem;
    TempDir temp;
    const fs::path dir = fs::canonical(temp.path());  // as /proc/self/exe reads
    const fs::path mount = dir / ".mount_Halyx";
    fs::create_directories(mount / "usr" / "bin");
    write_text(dir / "Halyx.AppImage", "image");
    fs::create_symlink(dir / "Halyx.AppImage", dir / "link");
    fs::create_directories(dir / "Other.AppImage.d");
    const fs::path inside = mount / "usr" / "bin" / "halyx-desktop";
    const fs::path outside = "/usr/bin/halyx-desktop";
    const std::string image = (dir / "Halyx.AppImage").string();
    const std::string link = (dir / "link").string();
    const std::string missing = (dir / "Gone.AppImage").string();
    const std::string not_a_file = (dir / "Other.AppImage.d").string();
    const std::string mount_text = mount.string();
    const std::string mount_slash = mount_text + "/";
    const std::string mount_as_prefix = mount_text.substr(0, mount_text.size() - 2);  // ".mount_Hal"
    const std::string no_mount = (dir / "gone").string();
    struct Case {
        const char* name;
        fs::path executable;
        const char* appimage;
        const char* appdir;
        fs::path want;
    };
    const Case cases[] = {
        {"running from the mount", inside, image.c_str(), mount_text.c_str(), image},
        {"image named through a link", inside, link.c_str(), mount_text.c_str(), image},
        {"mount named with a trailing slash", inside, image.c_str(), mount_slash.c_str(), image},
        {"inherited: executable outside the mount", outside, image.c_str(), mount_text.c_str(), outside},
        {"APPIMAGE without APPDIR", inside, image.c_str(), nullptr, inside},
        {"empty APPDIR", inside, image.c_str(), "", inside},
        {"APPDIR without APPIMAGE", inside, nullptr, mount_text.c_str(), inside},
        {"APPDIR only a prefix of the executable's directory", inside, image.c_str(), mount_as_prefix.c_str(), inside},
        {"the mount itself is not inside it", mount, image.c_str(), mount_text.c_str(), mount},
        {"image missing", inside, missing.c_str(), mount_text.c_str(), inside},
        {"image not a file", inside, not_a_file.c_str(), mount_text.c_str(), inside},
        {"mount missing", inside, image.c_str(), no_mount.c_str(), inside},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::program_file_of(c.executable, c.appimage, c.appdir), c.want) << c.name;

    // The environment of this process: its own executable inside APPDIR or not.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    ::setenv("APPIMAGE", link.c_str(), 1);
    ::setenv("APPDIR", mount_text.c_str(), 1);
    auto inherited = shell::locate_program_file();
    ::setenv("APPDIR", self.parent_path().c_str(), 1);
    auto own = shell::locate_program_file();
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
    ASSERT_TRUE(inherited.ok()) << inherited.error();
    EXPECT_EQ(*inherited, self);
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ(*own, image);
}
