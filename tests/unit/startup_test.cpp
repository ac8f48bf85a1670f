#include <gtest/gtest.h>

#include "fake_shell/fake_app.h"
#include "app/app_main.h"
#include "context/context.h"

using namespace halyx_desktop;

TEST(Startup, BuilderGetsItsItemsInOrder) {
    fake::FakeBackend backend;
    backend.another_instance = true;
    EXPECT_EQ(app_main(backend), 0);
    EXPECT_TRUE(backend.announced.empty());
    EXPECT_EQ(backend.builder_items,
              (std::vector<std::string>{"invoke_handler", "single_instance", "opener", "updater",
                                        "launch_agent", "setup"}));
}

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

TEST(Startup, SetupThatThrowsIsReportedAsASetupFailure) {
    fake::FakeBackend backend;
    shell::AppBuilder builder;
    builder.setup([](shell::App&) -> Status { throw std::bad_alloc(); });
    ASSERT_TRUE(backend.build(std::move(builder), *context::build_context({})).ok());
    EXPECT_EQ(backend.run(), 101);
    EXPECT_EQ(backend.stderr_text, "Failed to setup app: error encountered during setup hook: std::bad_alloc");
}
