#include "logic/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/text.hpp"
#include "logic/paths.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 200 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(path);
}

class LaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        client_ = logic::paths::client_dir();
    }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    // A client whose executable records its arguments in a marker file.
    void write_client(bool with_oauth) {
        write_file(client_ / "korvane", "#!/bin/sh\necho \"started $#\" > \"" +
                                            (data_ / "client-ran").native() + "\"\n");
        write_file(client_ / "bin/korvane-updater", "#!/bin/sh\n");
        write_file(client_ / "bin/korvane_setup", "#!/bin/sh\n");
        if (with_oauth)
            write_file(client_ / "bin/korvane_oauth", "#!/bin/sh\n");
    }

    TempDir data_;
    fs::path client_;
};

TEST_F(LaunchTest, SetsModesPrintsChmodLinesAndStartsTheClient) {
    write_client(true);
    ::chmod((client_ / "korvane").c_str(), 04755);  // set-user-ID and group/other bits go
    ::chmod((client_ / "bin/korvane_setup").c_str(), 0600);
    app::Application application(app::DefaultMode{});

    testing::internal::CaptureStdout();
    const auto launched = logic::launch_client(application);
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(launched.has_value()) << launched.error().message();
    EXPECT_EQ(application.state(), app::State(app::Launching{}));
    std::string expected = "Launching client...\n";
    for (const char* name :
         {"korvane", "bin/korvane-updater", "bin/korvane_setup", "bin/korvane_oauth"}) {
        expected += "chmod " + app::quoted((client_ / name).native()) + "\n";
        EXPECT_EQ(mode_of(client_ / name), 0744u) << name;
    }
    EXPECT_EQ(out, expected);
    ASSERT_TRUE(wait_for_file(data_ / "client-ran"));
    EXPECT_EQ(read_file(data_ / "client-ran"), "started 0\n");  // no arguments
}

TEST_F(LaunchTest, MissingOauthProgramEndsBeforeTheClientStarts) {
    write_client(false);
    ::chmod((client_ / "korvane").c_str(), 0644);
    app::Application application(app::DefaultMode{});

    testing::internal::CaptureStdout();
    const auto launched = logic::launch_client(application);
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_FALSE(launched.has_value());
    const fs::path oauth = client_ / "bin/korvane_oauth";
    EXPECT_EQ(launched.error().message(), "Failed to launch child process:\n" + oauth.native());
    EXPECT_TRUE(out.ends_with("chmod " + app::quoted(oauth.native()) + "\n")) << out;
    EXPECT_EQ(mode_of(client_ / "korvane"), 0744u);  // earlier modes stay set
    EXPECT_EQ(application.state(), app::State(app::Launching{}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(data_ / "client-ran"));
}

TEST_F(LaunchTest, SymbolicLinkTargetGetsTheMode) {
    write_client(true);
    write_file(data_ / "real-setup", "#!/bin/sh\n");
    ::chmod((data_ / "real-setup").c_str(), 0600);
    fs::remove(client_ / "bin/korvane_setup");
    fs::create_symlink(data_ / "real-setup", client_ / "bin/korvane_setup");

    ASSERT_TRUE(logic::set_permissions_executable(client_ / "bin/korvane_setup").has_value());
    EXPECT_EQ(mode_of(data_ / "real-setup"), 0744u);
}

TEST_F(LaunchTest, ClientThatCannotBeStartedIsALaunchFailure) {
    write_client(true);
    write_file(client_ / "korvane", "not a program at all");
    app::Application application(app::DefaultMode{});
    testing::internal::CaptureStdout();
    const auto launched = logic::launch_client(application);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().message(),
              "Failed to launch child process:\n" + (client_ / "korvane").native());
    EXPECT_EQ(launched.error().debug_tree().single_line(),
              "Launch(" + app::quoted((client_ / "korvane").native()) +
                  ", Os { code: 8, message: \"Exec format error\" })");
}

TEST_F(LaunchTest, UpdaterGetsTheForwardedWordsUnchanged) {
    const fs::path updater = data_ / "updater";
    const fs::path record = data_ / "updater-args";
    write_file(updater, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > \"" +
                            record.native() + "\"\n");
    ::chmod(updater.c_str(), 0755);
    ASSERT_TRUE(logic::launch_updater(updater, {"--remote", "release", "", "a b"}).has_value());
    ASSERT_TRUE(wait_for_file(record));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(record), "[" + updater.native() + "][--remote][release][][a b]");
}

}  // namespace
