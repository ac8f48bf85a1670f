// Set-up in the real binary: its files, and the failures that end start-up.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/embedded.h"
#include "onboarding/history.h"
#include "preferences/store.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using namespace std::chrono_literals;
using halyx_desktop::testing::read_all;
using halyx_desktop::testing::wait_exit;

namespace {

using halyx_desktop::testing::read_text;
using halyx_desktop::testing::write_text;

const std::string kReport = "Failed to setup app: error encountered during setup hook: ";

class SetupProcess : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("halyx-setup-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all);
        data = home / "data" / "app.halyxware.desktop";
    }
    void TearDown() override { fs::remove_all(home); }

    // The binary with its own data, config and runtime directories.
    halyx_desktop::testing::Child start(const std::string& binary) {
        return halyx_desktop::testing::spawn({binary}, {{"XDG_DATA_HOME", (home / "data").string()},
                                                        {"XDG_CONFIG_HOME", (home / "config").string()},
                                                        {"XDG_RUNTIME_DIR", (home / "runtime").string()}});
    }

    fs::path home;
    fs::path data;
};

}  // namespace

TEST_F(SetupProcess, BadOriginBuildEndsWith101BeforeTouchingFiles) {
    auto child = start(HALYX_BAD_ORIGIN_BINARY);
    EXPECT_EQ(wait_exit(child.pid, 60s), 101);
    EXPECT_EQ(read_all(child.err),
              kReport + "HALYX_DESKTOP_URL must be an HTTPS origin (debug builds also allow HTTP localhost)\n");
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(SetupProcess, BadStoredFilesEndWith101AndStayUntouched) {
    struct Case {
        const char* file;
        std::string content;
    };
    const Case cases[] = {
        {"preferences.json", R"({"u1":{"zoom":7}})"},
        {"preferences.json", R"({"u1":{}} trailing)"},
        {"preferences.json", "{\"u1\":{\"zoom\":1,\"zoom\":1}}"},
        {"preferences.json", "{\"\xFF\":{}}"},
        {"preferences.json", R"({"u1":{"quietStart":4294967296}})"},
        {"onboarding.json", "[]"},
    };
    for (const auto& c : cases) {
        fs::remove_all(data);
        fs::create_directories(data);
        const auto file = data / c.file;
        write_text(file, c.content);
        // The reader's own text, as the application must report it.
        const std::string text = std::string(c.file) == "preferences.json"
                                     ? preferences::load_preferences(file).error()
                                     : onboarding::load_history(file).error();

        auto child = start(HALYX_BINARY);
        EXPECT_EQ(wait_exit(child.pid, 60s), 101) << c.content;
        EXPECT_EQ(read_all(child.err), kReport + text + "\n") << c.content;
        EXPECT_EQ(read_text(file), c.content);
    }
}

TEST_F(SetupProcess, FreshDataDirectoryGetsItsFiles) {
    auto child = start(HALYX_BINARY);
    const auto icon = data / "notification-icon.png";
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(icon) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(icon)) << read_all(child.err);
    // Set-up went on past its files: the process keeps running.
    EXPECT_EQ(wait_exit(child.pid, 2s), std::nullopt);
    auto embedded = embedded_icon_png();
    EXPECT_EQ(read_text(icon), std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()));
    EXPECT_FALSE(fs::exists(data / "preferences.json"));
    EXPECT_FALSE(fs::exists(data / "onboarding.json"));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid, 10s), 128 + SIGTERM);
}
