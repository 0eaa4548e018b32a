// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// What the update run keeps in the updates folder: a kept package reused while its server still
// serves it and fetched again once it did not unpack, the packages of the new and the previous
// build only, and nothing that no download can use.

#include "update_run_fixture.hpp"

namespace update_run_test {
namespace {

// A run stopped after the download (killed while unpacking): the next install of the tag asks
// whether the kept package is still the one served, and unpacks it without downloading it again.
TEST_F(UpdateRunTest, AKeptPackageStillServedIsUnpackedWithoutDownloadingItAgain) {
    // Where a clean run first touches the client folder.
    install_by_default_run(kNew);
    const auto& log = environment_->faulty_files().log();
    const auto first_client_change = std::find_if(log.begin(), log.end(), [&](const auto& line) {
        return line.find(places().client.native()) != std::string::npos;
    });
    ASSERT_NE(first_client_change, log.end());
    const auto killed_at = static_cast<std::size_t>(first_client_change - log.begin()) + 3;

    fresh_data();
    publish({kNew});
    EXPECT_THROW((void)run(app::DefaultMode{},
                           [&](FakeEnvironment& env) { env.faulty_files().crash_at(killed_at); }),
                 SimulatedCrash);
    ASSERT_EQ(environment_->transport().body_bytes_sent[kNew.url()], kNew.package().size());

    const auto again = run(app::DefaultMode{});

    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(client_is(kNew));
    EXPECT_EQ(environment_->transport().conditions, (std::vector<std::string>{"", "\"v1\""}));
    EXPECT_EQ(environment_->transport().body_bytes_sent[kNew.url()], 0u);
    const std::string size = std::to_string(kNew.package().size());
    EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Downloading 0/1",
                                                 "Downloading " + size + "/" + size,
                                                 "Installing FFF", "Installing TFF",
                                                 "Installing TFT", "Installing TTT", "Launching"}));
    fs::path part = places().updates / "korvane-2021.06.01.zip";
    part += ".part";
    EXPECT_FALSE(fs::exists(part));
    // And the server answered with a new package: it is downloaded and installed.
    transport_bodies_[kNew.url()] = kOld.package();
    const auto changed =
        run(app::RemoteMode{app::Channel::Release, kNew.tag, kNew.created_at, kNew.url()},
            [](FakeEnvironment& env) { env.transport().etag = "\"v2\""; });
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(environment_->transport().conditions, std::vector<std::string>{"\"v1\""});
    EXPECT_TRUE(client_is(kOld));
}

// A kept package that did not unpack (damaged on disk, here) is not trusted again: the next
// install fetches it whole.
TEST_F(UpdateRunTest, AKeptPackageThatDidNotUnpackIsFetchedAgain) {
    install_by_default_run(kNew);
    const fs::path archive = places().updates / "korvane-2021.06.01.zip";
    fs::resize_file(archive, kNew.package().size() / 2);
    const app::RemoteMode reinstall{app::Channel::Release, kNew.tag, kNew.created_at, kNew.url()};

    const auto failed = run(reinstall);
    ASSERT_FALSE(failed);
    EXPECT_EQ(environment_->transport().conditions, std::vector<std::string>{"\"v1\""});
    EXPECT_TRUE(failed.error().message().starts_with("Failed to unzip to client folder:\n"))
        << failed.error().message();
    EXPECT_EQ(names_in(places().updates), std::vector<std::string>{});  // given up, note first

    const auto again = run(reinstall);

    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(environment_->transport().conditions, std::vector<std::string>{""});
    EXPECT_EQ(environment_->transport().body_bytes_sent[kNew.url()], kNew.package().size());
    EXPECT_TRUE(client_is(kNew));
}

// An unpack that the destination stops (a folder that cannot be written, no room, a broken
// disk) is not the package's fault: the package keeps its note, and the next install asks whether
// it is still the one served and unpacks it without downloading it again.
TEST_F(UpdateRunTest, APackageThatTheDestinationStoppedIsAskedAfterNotFetchedAgain) {
    struct Case {
        const char* label;
        std::function<void(FakeEnvironment&)> fault;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"a read-only client folder",
         [](FakeEnvironment& environment) {
             environment.faulty_files().make_read_only(
                 environment.locations().client.parent_path());
         },
         "Cannot write in the folder "},
        {"no room left",
         [](FakeEnvironment& environment) {
             environment.faulty_files().fail_writes_to("version.txt", ENOSPC);
         },
         "No space left on device (os error 28)"},
        {"a broken disk",
         [](FakeEnvironment& environment) {
             environment.faulty_files().fail_writes_to("version.txt", EIO);
         },
         "Input/output error (os error 5)"},
    };
    const app::RemoteMode install{app::Channel::Release, kNew.tag, kNew.created_at, kNew.url()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        publish({kNew});

        const auto failed = run(install, c.fault);

        ASSERT_FALSE(failed);
        EXPECT_TRUE(
            failed.error().message().starts_with("Failed to unzip to client folder:\n" + c.cause))
            << failed.error().message();
        EXPECT_EQ(
            names_in(places().updates),
            (std::vector<std::string>{"korvane-2021.06.01.zip", "korvane-2021.06.01.zip.resume"}));

        const auto again = run(install);

        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(environment_->transport().conditions, std::vector<std::string>{"\"v1\""});
        EXPECT_EQ(environment_->transport().body_bytes_sent[kNew.url()], 0u);
        EXPECT_TRUE(client_is(kNew));
        EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
    }
}

// Three builds installed one after the other leave the packages of the last two; the downloads
// of other builds go too, and files the updater does not name stay. The history keeps all three.
TEST_F(UpdateRunTest, ASuccessfulInstallKeepsOnlyThePackagesOfTheNewAndThePreviousBuild) {
    const Build oldest{"2021.04.01", "2021-04-01T00:00:00Z"};
    install_by_default_run(oldest);
    install_by_default_run(kOld);
    const fs::path updates = places().updates;
    write_file(updates / "korvane-abandoned.zip.part", "half a package");
    write_file(updates / "korvane-abandoned.zip.part.resume", "url\n\"v1\"\n");
    write_file(updates / "korvane-2021.04.01.zip.part.resume", "url\n\"v1\"\n");
    write_file(updates / "player notes.txt", "kept");
    EXPECT_EQ(names_in(updates), (std::vector<std::string>{
                                     "korvane-2021.04.01.zip",
                                     "korvane-2021.04.01.zip.part.resume",
                                     "korvane-2021.04.01.zip.resume",
                                     "korvane-2021.05.20.zip",
                                     "korvane-2021.05.20.zip.resume",
                                     "korvane-abandoned.zip.part",
                                     "korvane-abandoned.zip.part.resume",
                                     "player notes.txt",
                                 }));

    install_by_default_run(kNew);

    EXPECT_EQ(names_in(updates),
              (std::vector<std::string>{"korvane-2021.05.20.zip", "korvane-2021.05.20.zip.resume",
                                        "korvane-2021.06.01.zip", "korvane-2021.06.01.zip.resume",
                                        "player notes.txt"}));
    EXPECT_EQ(record_text(),
              "[active]\ntag=\"release.2021.06.01\"\n\n"
              "[release.2021.04.01]\ncreated_at=\"2021-04-01T00:00:00+00:00\"\n\n"
              "[release.2021.05.20]\ncreated_at=\"2021-05-20T08:15:00+00:00\"\n\n"
              "[release.2021.06.01]\ncreated_at=\"2021-06-01T12:00:00+02:00\"\n");
}

// A zip that a local install read is never pruned, whatever its name: the player's own, named
// like a package of the updater's, or one of the updater's downloads, which the player's install
// makes the player's. The updater's own packages are pruned as before.
TEST_F(UpdateRunTest, AZipThatALocalInstallReadIsNeverPruned) {
    const Build later{"2021.07.01", "2021-07-01T00:00:00Z"};
    const Build latest{"2021.08.01", "2021-08-01T00:00:00Z"};
    struct Case {
        const char* label;
        std::string zip;  // in the updates folder
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"the player's zip",
         "korvane-l1.zip",
         {"korvane-2021.07.01.zip", "korvane-2021.07.01.zip.resume", "korvane-2021.08.01.zip",
          "korvane-2021.08.01.zip.resume", "korvane-l1.zip"}},
        {"a package the updater downloaded",
         "korvane-2021.05.20.zip",
         {"korvane-2021.05.20.zip", "korvane-2021.07.01.zip", "korvane-2021.07.01.zip.resume",
          "korvane-2021.08.01.zip", "korvane-2021.08.01.zip.resume"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install_by_default_run(kOld);
        install_by_default_run(kNew);
        const fs::path zip = places().updates / c.zip;
        if (!fs::exists(zip))
            write_file(zip, Build{"l1", "2021-06-15T00:00:00Z"}.package());
        const std::string bytes = read_file(zip);

        const auto result = run(app::LocalMode{app::Channel::Release, "l1", zip.native()});
        ASSERT_TRUE(result) << result.error().message();
        install_by_default_run(later);
        install_by_default_run(latest);

        EXPECT_EQ(names_in(places().updates), c.left);
        EXPECT_EQ(read_file(zip), bytes);
    }
}

// A server that gives no validator: the package's note names only its URL, so that nothing is
// asked after, and the package is still known for the updater's and pruned in its turn. (The
// package's end, asked for first to assemble it from the kept one, has no validator either: the
// package is downloaded whole.)
TEST_F(UpdateRunTest, APackageFromAServerWithoutAValidatorIsStillPruned) {
    const Build oldest{"2021.04.01", "2021-04-01T00:00:00Z"};
    const auto without_validator = [](FakeEnvironment& environment) {
        environment.transport().etag = "";
    };
    for (const Build& build : {oldest, kOld, kNew}) {
        publish({build});
        const auto result = run(app::DefaultMode{}, without_validator);
        ASSERT_TRUE(result) << result.error().message();
    }
    EXPECT_EQ(
        names_in(places().updates),
        (std::vector<std::string>{"korvane-2021.05.20.zip", "korvane-2021.05.20.zip.resume",
                                  "korvane-2021.06.01.zip", "korvane-2021.06.01.zip.resume"}));
    EXPECT_EQ(read_file(places().updates / "korvane-2021.06.01.zip.resume"), kNew.url() + "\n\n");

    const auto again =
        run(app::RemoteMode{app::Channel::Release, kNew.tag, kNew.created_at, kNew.url()},
            without_validator);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(environment_->transport().conditions, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(environment_->transport().ranges, (std::vector<std::string>{"-131072", ""}));
    EXPECT_EQ(environment_->transport().body_bytes_sent[kNew.url()], kNew.package().size());
}

// A local install of the active build's tag from another file: the kept package no longer
// describes the client folder and goes, so that no later start turns the new files back.
TEST_F(UpdateRunTest, ALocalInstallOfTheActiveTagDropsItsKeptPackage) {
    install_by_default_run(kNew);
    const fs::path other = data() / "rebuilt.zip";
    Build rebuilt = kOld;  // other contents, other sizes
    write_file(other, rebuilt.package());
    ASSERT_TRUE(run(app::LocalMode{app::Channel::Release, kNew.tag, other.native()}));
    EXPECT_FALSE(fs::exists(places().updates / "korvane-2021.06.01.zip"));

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Launching"}));
    EXPECT_TRUE(client_is(rebuilt));
}

// A successful run, even one that only starts the client, removes what earlier runs left that
// nothing can use, and nothing else.
TEST_F(UpdateRunTest, ASuccessfulRunRemovesLeftoversThatNothingCanUse) {
    install_by_default_run(kNew);
    const fs::path root = data() / "godot/app_userdata/Korvane";
    const fs::path updates = root / "updates";
    const std::vector<std::string> litter = {
        ".update_info.part-77-3",          // the record's temporary, from a run stopped as it saved
        "updates/korvane-empty.zip.part",  // a download refused before its first byte
        "updates/korvane-gone.zip.part.resume",  // a note without its part file
    };
    const std::vector<std::string> kept = {
        ".update_info.part-77",           // not the temporaries' form
        "update_info.bak",                // the player's
        "updates/korvane-half.zip.part",  // bytes a later download can continue
        "updates/korvane-half.zip.part.resume",
        "updates/someone-else.zip.part",  // not the updater's name
    };
    for (const std::string& name : litter)
        write_file(root / name, "");
    for (const std::string& name : kept)
        write_file(root / name, name.ends_with(".part") && !name.starts_with("updates/someone")
                                    ? "held bytes"
                                    : "");

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Launching"}));
    for (const std::string& name : litter)
        EXPECT_FALSE(fs::exists(root / name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(root / name)) << name;
}

}  // namespace
}  // namespace update_run_test
