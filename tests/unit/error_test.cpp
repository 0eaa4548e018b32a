#include "logic/run/error.hpp"

#include <gtest/gtest.h>

namespace {

using logic::Error;
using namespace std::chrono_literals;

TEST(Error, ABusyInstallationNamesTheRunThatHeldIt) {
    struct Case {
        Error error;
        std::string message;
        std::string debug;
    };
    // The message turns 600s into 10 minutes but leaves 20s in seconds, while the debug form keeps
    // seconds for both.
    const Case cases[] = {
        {Error::InstallBusy{logic::processes::Process{1234, "korvane-updater"}, 600s},
         "Another run is still working on this installation:\nProcess 1234 (\"korvane-updater\") "
         "did not finish within 10 minutes. End it, or start the game again once it has finished.",
         "InstallBusy(Process(1234, \"korvane-updater\"), 600s)"},
        {Error::InstallBusy{std::nullopt, 20s},
         "Another run is still working on this installation:\nThe process holding it did not "
         "finish within 20 seconds. End it, or start the game again once it has finished.",
         "InstallBusy(None, 20s)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug_tree().single_line(), c.debug);
    }
}

// The program that could not be started is named; the system's reason goes to the debug form
// only (the hand-off's fatal stop shows that form).
TEST(Error, AFailedLaunchNamesTheProgram) {
    const Error error = Error::Launch{"/d/korvane-updater", logic::IoError::from_errno(ENOENT)};
    EXPECT_EQ(error.message(), "Failed to launch child process:\n/d/korvane-updater");
    EXPECT_EQ(error.debug_tree().single_line(),
              "Launch(\"/d/korvane-updater\", Os { code: 2, message: \"No such file or "
              "directory\" })");
}

// A package that a build with the publisher's keys could not verify: the package named (its URL,
// or the kept file that was to repair the client), then why, in the signature check's own words.
TEST(Error, APackageThatCouldNotBeVerifiedSaysWhy) {
    namespace signature = logic::signature;
    const std::string url = "https://packages.korvane.example/r7/korvane-linux.zip";
    struct Case {
        Error error;
        std::string message;
        std::string debug;
    };
    const Case cases[] = {
        {Error::VerifyPackage{url, signature::Error::NoSignature{url + ".minisig"}},
         "Failed to verify package " + url + ":\nNo signature at " + url + ".minisig",
         "VerifyPackage(\"" + url + "\", NoSignature(\"" + url + ".minisig\"))"},
        {Error::VerifyPackage{url, signature::Error::OtherBuild{"r7", "r6"}},
         "Failed to verify package " + url +
             ":\nThe package is signed for build \"r6\", not for build \"r7\"",
         "VerifyPackage(\"" + url + "\", OtherBuild(\"r7\", \"r6\"))"},
        {Error::VerifyPackage{"/d/updates/korvane-r7.zip", signature::Error::Mismatch{}},
         "Failed to verify package /d/updates/korvane-r7.zip:\nThe signature does not match the "
         "package",
         "VerifyPackage(\"/d/updates/korvane-r7.zip\", Mismatch)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug_tree().single_line(), c.debug);
    }
}

}  // namespace
