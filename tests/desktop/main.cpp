// Every desktop test runs on a private headless desktop: when started
// outside one, the binary runs itself again under scripts/with-desktop.sh
// (its own Xvfb, D-Bus session bus and dunst), so it never touches the
// caller's display or bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    if (!listing && std::getenv("HALYX_DESKTOP_INNER") == nullptr) {
        std::string wrapper = std::string(HALYX_SOURCE_DIR) + "/scripts/with-desktop.sh";
        std::vector<char*> args{wrapper.data(), const_cast<char*>("--dunst"),
                                const_cast<char*>("/proc/self/exe")};
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        args[2] = self.data();
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(wrapper.c_str(), args.data());
        perror("with-desktop.sh");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
