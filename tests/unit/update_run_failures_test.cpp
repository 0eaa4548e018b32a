// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The update run's failures: each step's error as the player reads it, and what a failed, killed
// or powered-off run leaves: a record that reads and never names a build whose files are not
// whole, an installed build that still starts, a history that survives.

#include <sys/stat.h>

#include "update_run_fixture.hpp"

namespace update_run_test {
namespace {

// Each failing step: the error the user reads, and what is on disk afterwards.
TEST_F(UpdateRunTest, EachFailingStepEndsTheRunWithItsError) {
    struct Case {
        const char* label;
        app::Mode mode;
        std::function<void(UpdateRunTest&)> arrange;
        std::function<void(FakeEnvironment&)> prepare;
        std::string message;
    };
    const std::string html_url = "http://127.0.0.1:27810/broken/korvane-linux.zip";
    const std::vector<Case> cases = {
        {"service unreachable",
         app::DefaultMode{},
         [](UpdateRunTest&) {},
         {},
         "HTTP error:\nGET request failed to " + logic::http::release_service_url() +
             ":\nfailed to connect to the server: Connection refused"},
        {"bad created_at",
         app::RemoteMode{app::Channel::Release, "t", "2021-06-01", "u"},
         [](UpdateRunTest&) {},
         {},
         "Failed to parse DateTime from created_at argument:\npremature end of input"},
        {"tag that is not a file name",
         app::RemoteMode{app::Channel::Release, "../x", "2021-06-01T10:00:00Z", "u"},
         [](UpdateRunTest&) {},
         {},
         "Failed to create zip:\nThe tag \"../x\" cannot name a package file"},
        {"updates folder in the way",
         app::DefaultMode{},
         [](UpdateRunTest& test) {
             test.publish({kNew});
             write_file(test.data() / "godot/app_userdata/Korvane/updates", "a file");
         },
         {},
         "Failed to create zip:\nNot a directory (os error 20)"},
        {"archive write fails", app::DefaultMode{},
         [](UpdateRunTest& test) { test.publish({kNew}); },
         [](FakeEnvironment& environment) {
             environment.faulty_files().fail_writes_to(".zip.part", ENOSPC);
         },
         "Failed to write zip:\nNo space left on device (os error 28)"},
        {"an HTML page for a package",
         app::RemoteMode{app::Channel::Release, "broken", "2022-01-01T00:00:00Z", html_url},
         [&](UpdateRunTest& test) { test.transport_bodies_[html_url] = "<html>404</html>"; },
         {},
         "Failed to unzip to client folder:\n"
         "Invalid Zip archive: Could not find central directory end"},
        {"missing local package",
         app::LocalMode{app::Channel::Release, "t", "/nonexistent.zip"},
         [](UpdateRunTest&) {},
         {},
         "Failed to read zip /nonexistent.zip:\nNo such file or directory (os error 2)"},
        {"client that cannot start", app::DefaultMode{},
         [](UpdateRunTest& test) { test.publish({kNew}); },
         [](FakeEnvironment& environment) { environment.start_error = ENOEXEC; },
         "Failed to launch child process:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        transport_bodies_.clear();
        c.arrange(*this);
        const auto result = run(c.mode, c.prepare);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
        EXPECT_TRUE(environment_->started.empty());
    }
}

// A tag the record could not give back as it is, from the command line or from the release
// service, is refused before anything is asked for, created or written.
TEST_F(UpdateRunTest, RefusesATagTheRecordCannotHoldFromEitherBoundary) {
    const fs::path package = data() / "p.zip";
    write_file(package, kOld.package());
    struct Case {
        const char* label;
        app::Mode mode;
        std::string tag;
    };
    const std::vector<Case> cases = {
        {"remote", app::RemoteMode{app::Channel::Release, "a]", "2021-06-01T10:00:00Z", "u"}, "a]"},
        {"local", app::LocalMode{app::Channel::Debug, "r\"5", package.native()}, "r\"5"},
        {"release service", app::DefaultMode{}, "trailing "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        publish({Build{c.tag, "2021-06-01T10:00:00Z"}});
        const auto result = run(c.mode);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Invalid build tag:\nThe tag " + app::quoted(c.tag) +
                                                " cannot be kept in the install record");
        EXPECT_FALSE(fs::exists(data() / "godot"));
        EXPECT_TRUE(environment_->faulty_files().log().empty());
        const auto& requests = environment_->transport().requests;
        EXPECT_TRUE(requests.empty() ||
                    requests == std::vector<std::string>{logic::http::release_service_url()});
    }
    // Awkward but faithful tags go through: blanks inside, a bracket that opens, dots.
    const fs::path accepted = data() / "accepted.zip";
    write_file(accepted, kOld.package());
    ASSERT_TRUE(run(app::LocalMode{app::Channel::Release, "a [b #1.2", accepted.native()}));
    EXPECT_EQ(record_text(), "[active]\ntag=\"release.a [b #1.2\"\n");
}

TEST_F(UpdateRunTest, AProgramMissingFromThePackageStopsTheLaunch) {
    const fs::path package = data() / "no-oauth.zip";
    write_file(package, zip_fixture::build({{"korvane", "#!/bin/sh\n"},
                                            {"bin/korvane-updater", ""},
                                            {"bin/korvane_setup", ""}}));
    const auto result = run(app::LocalMode{app::Channel::Release, "t", package.native()});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Failed to launch child process:\n" + client("bin/korvane_oauth").native());
    EXPECT_EQ(output_lines().back(), "chmod " + app::quoted(client("bin/korvane_oauth").native()));
    struct stat info {};
    ASSERT_EQ(::stat(client("korvane").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0744u);  // earlier modes stay set
    EXPECT_TRUE(environment_->started.empty());
}

// The client folder, and every folder that the package writes into, must take new files before
// the record lets go of the installed build: otherwise an intact build could no longer start.
TEST_F(UpdateRunTest, AnUnwritableFolderIsFoundBeforeTheRecordForgetsTheBuild) {
    for (const char* name : {"", "data", "bin"}) {
        SCOPED_TRACE(name);
        fresh_data();
        install_by_default_run(kOld);
        const fs::path folder = *name == '\0' ? places().client : client(name);
        const std::string record_before = *record_text();
        publish({kNew});

        const auto result = run(app::DefaultMode{}, [&](FakeEnvironment& environment) {
            environment.faulty_files().make_read_only(folder);
        });

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "Failed to unzip to client folder:\nCannot write in the folder " +
                      app::quoted(folder.native()) + ": Read-only file system (os error 30)");
        EXPECT_EQ(record_text(), record_before);
        EXPECT_TRUE(client_is(kOld));
        for (const std::string& line : environment_->faulty_files().log()) {
            EXPECT_EQ(line.find(places().client.native()), std::string::npos) << line;
            EXPECT_NE(line, "rename " + record_path().native());
        }

        // Still startable: with the newer build withdrawn, the next start only starts it.
        publish({kOld});
        ASSERT_TRUE(run(app::DefaultMode{}));
        EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Launching"}));
    }
}

TEST_F(UpdateRunTest, AFailedUnpackLeavesARecordThatNamesNoBuildButKeepsTheHistory) {
    install_by_default_run(kOld);
    // The new package's second file does not match its checksum: the client folder is a mix.
    const std::string mixed_url = "http://127.0.0.1:27810/mixed/korvane-linux.zip";
    transport_bodies_[mixed_url] =
        zip_fixture::build({{"korvane", "#!/bin/sh\necho client mixed\n"},
                            {"data/version.txt", "mixed\n", 8, 0, 0x1234u}});

    const auto result =
        run(app::RemoteMode{app::Channel::Release, "mixed", "2022-01-01T00:00:00Z", mixed_url});

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to unzip to client folder:\nInvalid checksum");
    EXPECT_EQ(record_text(), "[release.2021.05.20]\ncreated_at=\"2021-05-20T08:15:00+00:00\"\n");
    // The record was saved before the first change under client/.
    const auto& log = environment_->faulty_files().log();
    const auto first_client_change = std::find_if(log.begin(), log.end(), [&](const auto& line) {
        return line.find(places().client.native()) != std::string::npos;
    });
    const auto record_saved = std::find(log.begin(), log.end(), "rename " + record_path().string());
    ASSERT_NE(first_client_change, log.end());
    ASSERT_NE(record_saved, log.end());
    EXPECT_LT(record_saved, first_client_change);
}

TEST_F(UpdateRunTest, AFirstInstallThatFailsLeavesNoRecord) {
    const fs::path package = data() / "bad.zip";
    write_file(package, zip_fixture::build({{"korvane", "x", 8, 0, 0x1234u}}));
    ASSERT_FALSE(run(app::LocalMode{app::Channel::Release, "t", package.native()}));
    EXPECT_FALSE(record_text());
}

// The package's end record counts fewer or more entries than it holds, or it holds no file: the
// run fails before the client folder or the record changes, and the build stays startable.
TEST_F(UpdateRunTest, APackageThatMiscountsItsEntriesOrHoldsNoFileLeavesTheInstalledBuild) {
    install_by_default_run(kOld);
    const std::string record_before = *record_text();
    std::vector<zip_fixture::Entry> entries;
    for (const auto& [name, data] : kNew.files())
        entries.emplace_back(name, data);
    const auto counting = [&](std::uint16_t counted) {
        zip_fixture::Options options;
        options.counted = counted;
        return zip_fixture::build(entries, options);
    };
    const std::string miscounted =
        "Failed to unzip to client folder:\nInvalid Zip archive: Entry count in the end record "
        "does not match the central directory";
    const struct {
        const char* label;
        std::string package;
        std::string message;
    } cases[] = {
        {"three of six counted", counting(3), miscounted},
        {"seven of six counted", counting(7), miscounted},
        {"no entry", zip_fixture::build({}),
         "Failed to unzip to client folder:\nInvalid Zip archive: The archive holds no file"},
    };
    const std::string url = "http://127.0.0.1:27810/bad/korvane-linux.zip";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        transport_bodies_[url] = c.package;
        const auto result =
            run(app::RemoteMode{app::Channel::Release, "bad", "2022-01-01T00:00:00Z", url});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(record_text(), record_before);
        EXPECT_TRUE(client_is(kOld));
        for (const std::string& step : environment_->faulty_files().log())
            EXPECT_EQ(step.find(places().client.native()), std::string::npos) << step;

        publish({kOld});
        ASSERT_TRUE(run(app::DefaultMode{}));
        EXPECT_EQ(environment_->transport().requests.size(), 1u);  // up to date: no download
    }
}

// Every file below `folder` that has the form of the updater's temporaries, every part file that
// holds nothing, and every note without its part file or package: what a finished run must not
// leave.
std::vector<std::string> litter_in(const fs::path& folder) {
    std::vector<std::string> litter;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        const bool empty_part = name.ends_with(".zip.part") && fs::file_size(item.path()) == 0;
        fs::path part = item.path();
        part.replace_extension();
        const bool orphan_note = name.ends_with(".resume") && !fs::exists(part);
        if (logic::files::is_temporary_name(name) || empty_part || orphan_note)
            litter.push_back(fs::relative(item.path(), folder).string());
    }
    return litter;
}

// The run is cut short at every change it makes to the disk in turn: killed there, or the
// machine going off there (losing what was not yet durable), or a write failing there (a full
// disk); then the newest build is the old one again (a withdrawn release) and a fresh default
// run follows. A record that names a build must never stand over files of that build that are
// not whole; the run that follows must never start a client folder that is not wholly the build
// it starts, must leave no temporary behind, and the history must survive.
TEST_F(UpdateRunTest, NoCutOrFailedWriteIsFollowedByAMixedClientOrALostHistory) {
    // A clean update tells how many operations and writes there are to cut at.
    std::size_t operations = 0;
    std::size_t writes = 0;
    install_by_default_run(kOld);
    install_by_default_run(kNew);
    operations = environment_->faulty_files().operations();
    writes = environment_->faulty_files().writes();
    ASSERT_GT(operations, 10u);

    enum class Kind { Kill, PowerLoss, FailedWrite };
    struct Cut {
        Kind kind;
        std::size_t at;
    };
    std::vector<Cut> cuts;
    for (std::size_t at = 1; at <= operations; ++at) {
        cuts.push_back({Kind::Kill, at});
        cuts.push_back({Kind::PowerLoss, at});
    }
    // The machine going off once the run is over: what it recorded must be on the disk.
    cuts.push_back({Kind::PowerLoss, operations + 1});
    for (std::size_t at = 1; at <= writes; ++at)
        cuts.push_back({Kind::FailedWrite, at});

    for (const Cut& cut : cuts) {
        const char* names[] = {"killed before operation ", "power lost before operation ",
                               "failing write "};
        SCOPED_TRACE(cut.at > operations
                         ? std::string("power lost once the run was over")
                         : names[static_cast<int>(cut.kind)] + std::to_string(cut.at));
        fresh_data();
        install_by_default_run(kOld);

        publish({kNew, kOld});
        try {
            const auto interrupted = run(app::DefaultMode{}, [&](FakeEnvironment& environment) {
                if (cut.kind == Kind::FailedWrite)
                    environment.faulty_files().fail_write(cut.at, ENOSPC);
                else
                    environment.faulty_files().crash_at(cut.at, cut.kind == Kind::Kill
                                                                    ? test_support::Cut::Kill
                                                                    : test_support::Cut::PowerLoss);
            });
            if (interrupted) {
                EXPECT_TRUE(client_is(kNew));
            }
            if (cut.kind == Kind::PowerLoss)
                environment_->faulty_files().power_off();
        } catch (const SimulatedCrash&) {
        }

        // The record always reads, and still knows the old build; a build it names is whole.
        const std::optional<std::string> text = record_text();
        ASSERT_TRUE(text);
        const auto record = logic::config::UpdateInfo::from_text(*text);
        ASSERT_TRUE(record) << *text;
        EXPECT_EQ(record->release.size() >= 1, true) << *text;
        EXPECT_EQ(record->release.begin()->second, kOld.tag) << *text;
        if (record->active) {
            EXPECT_TRUE(client_is(record->active->tag == kOld.tag ? kOld : kNew)) << *text;
        }

        publish({kOld});
        const auto after = run(app::DefaultMode{});
        ASSERT_TRUE(after) << after.error().message();
        ASSERT_EQ(environment_->started.size(), 1u);
        EXPECT_TRUE(client_is(kOld));
        EXPECT_EQ(litter_in(data()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace update_run_test
