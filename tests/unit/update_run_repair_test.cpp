// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The update run's repair of the client folder from the active build's kept package, at an
// up-to-date start.

#include "eventually.hpp"
#include "update_run_fixture.hpp"

namespace update_run_test {
namespace {

// An up-to-date start whose client folder was damaged: what is missing or of another size is
// unpacked again from the kept package alone, and the client starts; the record stays as it was.
TEST_F(UpdateRunTest, AnUpToDateStartRepairsTheClientFromTheKeptPackage) {
    struct Case {
        const char* label;
        std::function<void(UpdateRunTest&)> damage;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"file deleted", [](UpdateRunTest& t) { fs::remove(t.client("data/version.txt")); },
         "Repairing client: 1 file..."},
        {"file cut short",
         [](UpdateRunTest& t) { fs::resize_file(t.client("data/level.bin"), 1000); },
         "Repairing client: 1 file..."},
        {"file replaced by a folder",
         [](UpdateRunTest& t) {
             fs::remove(t.client("korvane"));
             write_file(t.client("korvane/inside/x"), "a player's file");
         },
         "Repairing client: 1 file..."},
        {"folder replaced by a file",
         [](UpdateRunTest& t) {
             fs::remove_all(t.client("bin"));
             write_file(t.client("bin"), "not a folder");
         },
         "Repairing client: 3 files..."},
        {"client folder gone", [](UpdateRunTest& t) { fs::remove_all(t.client("")); },
         "Repairing client: 6 files..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install_by_default_run(kNew);
        const std::string record_before = *record_text();
        c.damage(*this);

        const auto result = run(app::DefaultMode{});

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(client_is(kNew));
        std::vector<std::string> expected = {"Path: " + app::quoted(record_path().native()),
                                             "Running default install...", c.line};
        const auto launch = launch_lines();
        expected.insert(expected.end(), launch.begin(), launch.end());
        EXPECT_EQ(output_lines(), expected);
        EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Installing FFF",
                                                     "Installing FFT", "Launching"}));
        EXPECT_EQ(record_text(), record_before);
        EXPECT_EQ(environment_->transport().requests,
                  std::vector<std::string>{logic::http::release_service_url()});
        EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
        EXPECT_EQ(environment_->pauses, 2);

        // Whole again: the next start only starts the client.
        ASSERT_TRUE(run(app::DefaultMode{}));
        EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Launching"}));
    }
}

// Without a kept package (deleted by the player, or a local install) nothing is checked: the
// start is what it was before there was a check. (The note the player left goes: it would speak
// for whatever file took the package's name.)
TEST_F(UpdateRunTest, WithoutAKeptPackageAnUpToDateStartChecksNothing) {
    install_by_default_run(kNew);
    const fs::path package = places().updates / "korvane-2021.06.01.zip";
    fs::remove(package);
    fs::remove(client("data/version.txt"));

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Launching"}));
    EXPECT_FALSE(fs::exists(client("data/version.txt")));
    EXPECT_EQ(environment_->faulty_files().log(),
              std::vector<std::string>{"remove " + package.string() + ".resume"});
}

// A kept package that cannot be read checks nothing, and so finds nothing damaged: it is removed
// with its note, one line on standard error says so, the record keeps the build and the game
// starts as it does without a kept package. The next start checks nothing.
TEST_F(UpdateRunTest, AKeptPackageThatCannotBeReadIsRemovedAndTheGameStarts) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& package)> damage;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"cut short",
         [](const fs::path& package) { fs::resize_file(package, fs::file_size(package) / 2); },
         "Invalid Zip archive: Could not find central directory end"},
        {"central directory gone",
         [](const fs::path& package) {
             // Zeros from the first central header to the end record, which stays.
             std::string bytes = read_file(package);
             const std::size_t directory = bytes.find(std::string("PK\x01\x02", 4));
             const std::size_t end = bytes.find(std::string("PK\x05\x06", 4));
             bytes.replace(directory, end - directory, end - directory, '\0');
             write_file(package, bytes);
         },
         "Invalid Zip archive: Invalid Central Directory header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install_by_default_run(kNew);
        const std::string record_before = *record_text();
        const fs::path package = places().updates / "korvane-2021.06.01.zip";
        c.damage(package);

        const auto result = run(app::DefaultMode{});

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(environment_->notes, "The kept package " + app::quoted(package.native()) +
                                           " cannot be read (" + c.cause +
                                           "): removed; the game is not checked this time.\n");
        std::vector<std::string> expected = {"Path: " + app::quoted(record_path().native()),
                                             "Running default install..."};
        const auto launch = launch_lines();
        expected.insert(expected.end(), launch.begin(), launch.end());
        EXPECT_EQ(output_lines(), expected);
        EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Launching"}));
        EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
        EXPECT_EQ(record_text(), record_before);
        EXPECT_EQ(names_in(places().updates), std::vector<std::string>{});
        EXPECT_EQ(environment_->transport().requests,
                  std::vector<std::string>{logic::http::release_service_url()});

        ASSERT_TRUE(run(app::DefaultMode{}));
        EXPECT_EQ(environment_->notes, "");
        EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
    }
}

// A readable kept package that cannot repair the damage found is removed and the record stops
// naming the build (its history stays), so that the next start downloads and installs the build
// again.
TEST_F(UpdateRunTest, AKeptPackageThatCannotRepairIsRemovedAndTheBuildInstalledAgain) {
    struct Case {
        const char* label;
        std::function<void(UpdateRunTest&, const fs::path& package)> damage;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"package whose data is damaged",
         [](UpdateRunTest& t, const fs::path& package) {
             // The same entries and sizes, but the file to repair does not match its checksum.
             std::vector<zip_fixture::Entry> entries;
             for (const auto& [name, data] : kNew.files()) {
                 entries.emplace_back(name, data, 8, 0,
                                      name == "data/version.txt"
                                          ? std::optional<std::uint32_t>(0x1234u)
                                          : std::nullopt);
             }
             write_file(package, zip_fixture::build(entries));
             fs::remove(t.client("data/version.txt"));
         },
         "Invalid checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install_by_default_run(kNew);
        const fs::path package_path = places().updates / "korvane-2021.06.01.zip";
        c.damage(*this, package_path);

        const auto result = run(app::DefaultMode{});

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "Failed to repair client folder from " + package_path.native() + ":\n" + c.cause +
                      "\nThe next start downloads the build again and installs it.");
        EXPECT_EQ(record_text(),
                  "[release.2021.06.01]\ncreated_at=\"2021-06-01T12:00:00+02:00\"\n");
        EXPECT_FALSE(fs::exists(package_path));
        EXPECT_FALSE(fs::exists(package_path.native() + ".resume"));  // its note goes with it
        EXPECT_TRUE(environment_->started.empty());

        const auto again = run(app::DefaultMode{});
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(environment_->transport().requests,
                  (std::vector<std::string>{logic::http::release_service_url(), kNew.url()}));
        EXPECT_TRUE(client_is(kNew));
        EXPECT_EQ(read_file(package_path), kNew.package());
    }
}

// A repair that the folder stops (here a read-only one) is not the package's fault: the package
// and the record stay, and the failure names the folder.
TEST_F(UpdateRunTest, ARepairStoppedByTheFolderKeepsThePackageAndTheRecord) {
    install_by_default_run(kNew);
    const std::string record_before = *record_text();
    fs::remove(client("data/version.txt"));

    const auto result = run(app::DefaultMode{}, [&](FakeEnvironment& environment) {
        environment.faulty_files().make_read_only(client("data"));
    });

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Failed to unzip to client folder:\nCannot write in the "
              "folder " +
                  app::quoted(client("data").native()) + ": Read-only file system (os error 30)");
    EXPECT_EQ(record_text(), record_before);
    EXPECT_TRUE(fs::exists(places().updates / "korvane-2021.06.01.zip"));
    EXPECT_TRUE(environment_->started.empty());
}

// Holds the release service's answer, on the thread that asks for it, until the run has been
// seen to look at the client folder: a check that waited for the answer would never see it come
// (and `seen` would stay false, after the wait's deadline).
void hold_the_answer_until_checked(FakeEnvironment& environment, bool& seen) {
    environment.transport().before_answer = [&environment, &seen](const std::string& url) {
        if (url == logic::http::release_service_url()) {
            seen = test_support::eventually(
                [&] { return environment.faulty_files().statuses_asked() > 0; });
        }
    };
}

// The check of the client folder runs while the answer is on its way, whether the program asked
// for it ahead (the run checks while the other thread waits) or the run asks for itself (after
// waiting for another run: the request then goes on a thread of its own meanwhile).
TEST_F(UpdateRunTest, TheCheckRunsWhileTheReleaseAnswerIsOnItsWay) {
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "asked ahead" : "asked by the run");
        fresh_data();
        ask_ahead_ = false;
        install_by_default_run(kNew);
        fs::remove(client("data/version.txt"));
        ask_ahead_ = ahead;
        bool checked_before_the_answer = false;

        const auto result = run(app::DefaultMode{}, [&](FakeEnvironment& environment) {
            hold_the_answer_until_checked(environment, checked_before_the_answer);
        });

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(checked_before_the_answer);
        EXPECT_TRUE(client_is(kNew));
        EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Installing FFF",
                                                     "Installing FFT", "Launching"}));
        EXPECT_EQ(environment_->transport().requests,
                  std::vector<std::string>{logic::http::release_service_url()});
    }
}

// What the check found before the answer counts only for a build that is up to date: when the
// answer names another build, the run updates exactly as it does without that check, whatever
// the check found (damage, or a package that cannot be read). Nothing is repaired, said or
// removed for it; the package stays as the previous build's. (A package that cannot be read
// fails the check before any status is asked: that answer is not held.)
TEST_F(UpdateRunTest, ACheckOfABuildThatIsNotUpToDateIsNotActedOn) {
    struct Case {
        const char* label;
        std::function<void(UpdateRunTest&, const fs::path& package)> damage;
        bool looks_at_the_folder;
    };
    const std::vector<Case> cases = {
        {"damage found",
         [](UpdateRunTest& t, const fs::path&) { fs::remove(t.client("data/version.txt")); }, true},
        {"a kept package that cannot be read",
         [](UpdateRunTest&, const fs::path& package) {
             fs::resize_file(package, fs::file_size(package) / 2);
         },
         false},
    };
    for (const Case& c : cases) {
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (ahead ? ", asked ahead" : ", asked by the run"));
            fresh_data();
            ask_ahead_ = false;
            install_by_default_run(kOld);
            const fs::path package = places().updates / "korvane-2021.05.20.zip";
            c.damage(*this, package);
            const std::string package_before = read_file(package);
            publish({kNew, kOld});
            ask_ahead_ = ahead;
            bool checked_before_the_answer = false;

            const auto result = run(app::DefaultMode{}, [&](FakeEnvironment& environment) {
                if (c.looks_at_the_folder)
                    hold_the_answer_until_checked(environment, checked_before_the_answer);
            });

            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(checked_before_the_answer, c.looks_at_the_folder);
            const std::string size = std::to_string(kNew.package().size());
            // A readable kept package is asked for the update's unchanged entries: the
            // package's end, fetched first, tells its size from the start.
            const std::string first = c.looks_at_the_folder ? size : "1";
            EXPECT_EQ(states_,
                      (std::vector<std::string>{"CheckingUpdates", "Downloading 0/" + first,
                                                "Downloading " + size + "/" + size,
                                                "Installing FFF", "Installing TFF",
                                                "Installing TFT", "Installing TTT", "Launching"}));
            std::vector<std::string> expected = {
                "Path: " + app::quoted(record_path().native()), "Running default install...",
                "Running remote install...", "Running local install..."};
            const auto launch = launch_lines();
            expected.insert(expected.end(), launch.begin(), launch.end());
            EXPECT_EQ(output_lines(), expected);
            EXPECT_EQ(environment_->notes, "");
            EXPECT_TRUE(client_is(kNew));
            EXPECT_EQ(read_file(package), package_before);
            EXPECT_EQ(environment_->transport().requests,
                      (std::vector<std::string>{logic::http::release_service_url(), kNew.url()}));
        }
    }
}

// A check that found damage, or failed, before an answer that never comes changes nothing and
// says nothing: the run fails as it does without a kept package. What the check finds is acted
// on at the next start whose answer says the build is up to date, at the point where it always
// was.
TEST_F(UpdateRunTest, WhatTheCheckFoundSurfacesOnlyOnceTheBuildIsKnownToBeUpToDate) {
    const fs::path package_name = "korvane-2021.06.01.zip";
    struct Case {
        const char* label;
        std::function<void(UpdateRunTest&)> damage;
        std::function<void(UpdateRunTest&)> then;  // after the start that gets its answer
    };
    const std::vector<Case> cases = {
        {"damage found", [](UpdateRunTest& t) { fs::remove(t.client("data/version.txt")); },
         [](UpdateRunTest& t) {
             EXPECT_EQ(t.output_lines()[2], "Repairing client: 1 file...");
             EXPECT_TRUE(t.client_is(kNew));
         }},
        {"a kept package that cannot be read",
         [&](UpdateRunTest& t) {
             const fs::path package = t.places().updates / package_name;
             fs::resize_file(package, fs::file_size(package) / 2);
         },
         [&](UpdateRunTest& t) {
             const fs::path package = t.places().updates / package_name;
             EXPECT_EQ(t.environment_->notes,
                       "The kept package " + app::quoted(package.native()) +
                           " cannot be read (Invalid Zip archive: Could not find central "
                           "directory end): removed; the game is not checked this time.\n");
             EXPECT_FALSE(fs::exists(package));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install_by_default_run(kNew);
        const std::string record_before = *record_text();
        c.damage(*this);
        const std::string package_before = read_file(places().updates / package_name);
        transport_bodies_.erase(logic::http::release_service_url());

        const auto result = run(app::DefaultMode{});

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "HTTP error:\nGET request failed to " + logic::http::release_service_url() +
                      ":\nfailed to connect to the server: Connection refused");
        EXPECT_EQ(states_, std::vector<std::string>{"CheckingUpdates"});
        EXPECT_EQ(environment_->notes, "");
        EXPECT_EQ(output_lines(),
                  (std::vector<std::string>{"Path: " + app::quoted(record_path().native()),
                                            "Running default install..."}));
        EXPECT_TRUE(environment_->faulty_files().log().empty())
            << environment_->faulty_files().log()[0];
        EXPECT_EQ(read_file(places().updates / package_name), package_before);
        EXPECT_EQ(record_text(), record_before);
        EXPECT_TRUE(environment_->started.empty());

        publish({kNew});
        const auto answered = run(app::DefaultMode{});
        ASSERT_TRUE(answered) << answered.error().message();
        c.then(*this);
        EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
    }
}

}  // namespace
}  // namespace update_run_test
