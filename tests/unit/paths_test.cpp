/*
 * Checks which paths logic::paths gives for chosen values of HOME and XDG_DATA_HOME, comparing
 * them as text. Each test sets both variables through guard objects, asks for the paths while the
 * guards live, and gets the old environment back when they go out of scope. The environment
 * belongs to the whole process, so these tests must not share a process with threads that read or
 * change it at the same time.
 */
#include "logic/base/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The pointer from getenv may go stale at the next setenv or unsetenv, so the old value is
        // copied before the change. old_ stays empty if the variable was unset, which is not the
        // same as set to "".
        if (const char* old = std::getenv(name))
            old_ = old;
        // nullopt removes the variable, while "" leaves it set and empty; the tests need both
        // states.
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, at the end of its own life.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Borrowed, not copied: the name must outlive the object, as the string literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, DataDirectoryFollowsHomeAndXdgDataHome) {
    struct Case {
        const char* label;
        std::optional<std::string> home;
        std::optional<std::string> xdg;
        std::string update_info;
    };
    const Case cases[] = {
        {"absolute xdg", "/home/u", "/tmp/x", "/tmp/x/godot/app_userdata/Korvane/update_info"},
        {"xdg with trailing slash", "/home/u", "/tmp/x/",
         "/tmp/x/godot/app_userdata/Korvane/update_info"},
        {"relative xdg ignored", "/home/u", "data",
         "/home/u/.local/share/godot/app_userdata/Korvane/update_info"},
        {"empty xdg ignored", "/home/u", "",
         "/home/u/.local/share/godot/app_userdata/Korvane/update_info"},
        {"unset xdg", "/home/u", std::nullopt,
         "/home/u/.local/share/godot/app_userdata/Korvane/update_info"},
        {"home with trailing slash", "/home/u/", std::nullopt,
         "/home/u/.local/share/godot/app_userdata/Korvane/update_info"},
        {"relative home used unchanged", "rel", std::nullopt,
         "rel/.local/share/godot/app_userdata/Korvane/update_info"},
    };
    // The guards are made anew for each case, so no case sees the values of the one before.
    for (const Case& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(logic::paths::update_info_file().native(), c.update_info) << c.label;
    }
}

TEST(Paths, EveryInstallPathLiesUnderTheInstallRoot) {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv xdg("XDG_DATA_HOME", "/d");
    const std::string root = "/d/godot/app_userdata/Korvane/";
    EXPECT_EQ(logic::paths::updater_executable().native(), root + "korvane-updater");
    EXPECT_EQ(logic::paths::client_dir().native(), root + "client");
    EXPECT_EQ(logic::paths::client_executable().native(), root + "client/korvane");
    EXPECT_EQ(logic::paths::client_updater_executable().native(),
              root + "client/bin/korvane-updater");
    EXPECT_EQ(logic::paths::client_setup_executable().native(), root + "client/bin/korvane_setup");
    EXPECT_EQ(logic::paths::client_oauth_executable().native(), root + "client/bin/korvane_oauth");
    EXPECT_EQ(logic::paths::InstallLocations::resolve().updates.native(), root + "updates");
    // The lock is the installation's own, not a folder that other programs share.
    EXPECT_EQ(logic::paths::InstallLocations::resolve().install_lock.native(),
              root + "korvane-updater.lock");
}

TEST(Paths, NotCachedBetweenCalls) {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv first("XDG_DATA_HOME", "/one");
    EXPECT_EQ(logic::paths::client_dir().native(), "/one/godot/app_userdata/Korvane/client");
    // This guard saves "/one" and is destroyed before the first, so the first one restores last
    // and brings back the value from before the test.
    ScopedEnv second("XDG_DATA_HOME", "/two");
    EXPECT_EQ(logic::paths::client_dir().native(), "/two/godot/app_userdata/Korvane/client");
}

TEST(Paths, EmptyHomeFallsBackToThePasswordDatabase) {
    // XDG_DATA_HOME is unset as well, so the path has to come from a home directory.
    ScopedEnv home("HOME", "");
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    const std::string path = logic::paths::client_dir().native();
    // The test runs as a user with a password entry (root on the test machines).
    EXPECT_TRUE(path.ends_with("/.local/share/godot/app_userdata/Korvane/client")) << path;
    // The ending alone would also fit a relative home, such as "rel/.local/share/...".
    EXPECT_TRUE(path.starts_with("/")) << path;
}

}  // namespace
