/*
 * Exercises app_main and its single-instance hand-over against the fake backend and a FakeApp. The
 * first four tests drive app_main or the backend directly: the order of the builder's items, and
 * how a failed build or setup turns into exit status 101, a line on stderr and one announcement.
 * The last test wires a real SingleInstance that listens to on_second_instance, then makes later
 * SingleInstance objects on the same directory hand launches over to it. It polls a shared
 * counter, because the listen callback may run after acquire has already returned HandedOver.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "fake_shell/fake_app.h"
#include "app/app_main.h"
#include "context/context.h"
#include "onboarding/onboarding.h"
#include "shell/single_instance.h"

using namespace halyx_desktop;

// With another_instance set, app_main returns 0 and announces nothing, but the builder has still
// been given all six items in this order. Any change to the order in which app_main registers them
// changes this list.
TEST(Startup, BuilderGetsItsItemsInOrder) {
    fake::FakeBackend backend;
    backend.another_instance = true;
    EXPECT_EQ(app_main(backend), 0);
    EXPECT_TRUE(backend.announced.empty());
    EXPECT_EQ(backend.builder_items,
              (std::vector<std::string>{"invoke_handler", "single_instance", "opener", "updater",
                                        "launch_agent", "setup"}));
}

// fail_build makes the build step fail with that text. The text then shows up three times: in the
// stderr line, as the detail of the title, heading and detail triple that is announced, and behind
// exit status 101.
TEST(Startup, BuildFailureEndsWith101AndTheReport) {
    fake::FakeBackend backend;
    backend.fail_build = "no display";
    ::testing::internal::CaptureStderr();
    int status = app_main(backend);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Halyx could not start: no display\n");
    EXPECT_EQ(status, 101);
    EXPECT_EQ(backend.announced,
              (std::vector<std::vector<std::string>>{{"Halyx", "Halyx could not start", "no display"}}));
}

// data_dir_failure makes the setup hook fail. backend.stderr_text wraps the reason in the
// setup-hook frame, while the announcement carries only the bare reason.
TEST(Startup, SetupFailureIsReportedInsideItsFrame) {
    fake::FakeBackend backend;
    backend.data_dir_failure = "could not find the user's data directory";
    EXPECT_EQ(app_main(backend), 101);
    EXPECT_EQ(backend.stderr_text,
              "Failed to setup app: error encountered during setup hook: "
              "could not find the user's data directory");
    EXPECT_EQ(backend.announced, (std::vector<std::vector<std::string>>{
                                     {"Halyx", "Halyx could not start", "could not find the user's data directory"}}));
}

// A hook that throws, rather than returning a failed Status, still counts as a setup failure. The
// exception's text lands in the same frame and run returns 101.
TEST(Startup, SetupThatThrowsIsReportedAsASetupFailure) {
    fake::FakeBackend backend;
    shell::AppBuilder builder;
    builder.setup([](shell::App&) -> Status { throw std::bad_alloc(); });
    ASSERT_TRUE(backend.build(std::move(builder), *context::build_context({})).ok());
    EXPECT_EQ(backend.run(), 101);
    EXPECT_EQ(backend.stderr_text, "Failed to setup app: error encountered during setup hook: std::bad_alloc");
}

// A later launch reaches on_second_instance over the real socket, and its
// activation token reaches the present of the window it brings forward (the
// introduction's while that is active); a launch without one uses none.
TEST(Startup, SecondLaunchPresentsTheWindowWithItsActivationToken) {
    // The pid in the name keeps runs in parallel apart. The mode is owner-only because the
    // runtime-directory tests show that a directory others can open is not used for the socket.
    const auto dir = std::filesystem::temp_directory_path() / ("halyx-startup-si-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);

    fake::FakeApp app;
    auto introduction = std::make_shared<onboarding::Onboarding>("/nonexistent", std::set<std::string>{});
    app.manage(introduction);
    for (const char* label : {"main", "onboarding"}) {
        shell::WindowSpec spec;
        spec.label = label;
        spec.visible = false;
        ASSERT_TRUE(app.windows_.build(spec));
    }

    // dir serves as both directory arguments, so each later SingleInstance built the same way
    // finds this one.
    shell::SingleInstance first("app.halyxware.desktop", dir, dir);
    ASSERT_EQ(*first.acquire({{"halyx-desktop"}, "/", "", ""}), shell::SingleInstance::Outcome::First);
    std::atomic<int> handled{0};
    first.listen([&](shell::Launch launch) {
        on_second_instance(app, launch.args, launch.cwd, launch.xdg_activation_token);
        handled++;
    });
    auto launch = [&](shell::Launch second_launch) {
        const int before = handled;
        shell::SingleInstance second("app.halyxware.desktop", dir, dir);
        ASSERT_EQ(*second.acquire(second_launch), shell::SingleInstance::Outcome::HandedOver);
        // Waits at most 500 × 10 ms = 5 s for the callback to bump the counter.
        for (int i = 0; i < 500 && handled == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(handled, before + 1);
    };

    // The token reaches the present of "main", and presenting also makes that window visible.
    launch({{"halyx-desktop", "--tray"}, "/", "wayland-token-1", ""});
    EXPECT_EQ(app.windows_.token_presents, std::vector<std::string>{"main wayland-token-1"});
    EXPECT_TRUE(app.windows_.windows.at("main").visible);

    {
        // While the introduction is active, a token goes to "onboarding" instead. The tokenless
        // launch after it adds no entry, which is why two presents are expected.
        std::lock_guard lock(introduction->active.mutex);
        introduction->active.value = true;
    }
    launch({{"halyx-desktop"}, "/", "wayland-token-2", ""});
    launch({{"halyx-desktop"}, "/", "", ""});
    EXPECT_EQ(app.windows_.token_presents,
              (std::vector<std::string>{"main wayland-token-1", "onboarding wayland-token-2"}));
    EXPECT_TRUE(app.windows_.windows.at("onboarding").focused);
    std::filesystem::remove_all(dir);
}
