// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The update run's download of a package: streamed to its part file, resumed where it stopped,
// fetched whole when the held bytes cannot be continued, refused when it cannot fit, ridden
// through a network that drops, never written through a link.

#include "update_run_fixture.hpp"

namespace update_run_test {
namespace {

// A package streams to a part file; a transfer cut off leaves it for the next run, which asks
// only for the rest when the server still has the same package.
TEST_F(UpdateRunTest, ACutOffDownloadResumesWhereItStopped) {
    publish({kNew});
    const std::string package = kNew.package();
    const std::size_t half = package.size() / 2;
    const fs::path archive = data() / "godot/app_userdata/Korvane/updates/korvane-2021.06.01.zip";
    fs::path part = archive;
    part += ".part";

    const auto cut = run(app::DefaultMode{}, [&](FakeEnvironment& env) {
        env.transport().cut_after[kNew.url()] = half;
    });
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("HTTP error:\nFailed to read request body:\n"));
    EXPECT_FALSE(fs::exists(archive));  // never anything but a whole answer there
    EXPECT_EQ(read_file(part), package.substr(0, half));
    EXPECT_FALSE(record_text());

    const auto resumed = run(app::DefaultMode{});
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(environment_->transport().ranges,
              (std::vector<std::string>{"", std::to_string(half)}));
    EXPECT_EQ(read_file(archive), package);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(client_is(kNew));
    // The bar starts at the bytes already held.
    const std::string size = std::to_string(package.size());
    EXPECT_EQ(std::vector<std::string>(states_.begin(), states_.begin() + 4),
              (std::vector<std::string>{"CheckingUpdates", "Downloading 0/1",
                                        "Downloading " + std::to_string(half) + "/" + size,
                                        "Downloading " + size + "/" + size}));
}

TEST_F(UpdateRunTest, AChangedPackageOrAnotherUrlIsFetchedWholeAgain) {
    publish({kNew});
    const std::size_t half = kNew.package().size() / 2;
    const auto cut_off = [&](FakeEnvironment& env) {
        env.transport().cut_after[kNew.url()] = half;
    };

    ASSERT_FALSE(run(app::DefaultMode{}, cut_off));
    // The server's validator changed: If-Range does not match, the whole package comes again.
    const auto changed =
        run(app::DefaultMode{}, [](FakeEnvironment& env) { env.transport().etag = "\"v2\""; });
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(environment_->transport().ranges,
              (std::vector<std::string>{"", std::to_string(half)}));
    EXPECT_TRUE(client_is(kNew));

    // The same tag from another URL never resumes.
    fresh_data();
    publish({kNew});
    ASSERT_FALSE(run(app::DefaultMode{}, cut_off));
    const std::string mirror = "http://127.0.0.1:27810/mirror/korvane-linux.zip";
    transport_bodies_[mirror] = kNew.package();
    const auto other =
        run(app::RemoteMode{app::Channel::Release, kNew.tag, kNew.created_at, mirror});
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(environment_->transport().ranges, std::vector<std::string>{""});
    EXPECT_TRUE(client_is(kNew));
}

// Bytes that cannot be continued are dropped, whatever the part file held: a server that gives no
// validator, or one that answers a range other than the one asked for.
TEST_F(UpdateRunTest, APartFileThatCannotBeContinuedIsWrittenAgainFromItsStart) {
    const std::size_t half = kNew.package().size() / 2;
    struct Case {
        const char* name;
        std::string etag;
        std::size_t range_shift;
        std::vector<std::string> ranges;  // of both runs
    };
    const Case cases[] = {
        {"no validator", "", 0, {"", ""}},
        {"another range", "\"v1\"", 1, {"", std::to_string(half), ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_data();
        publish({kNew});
        const fs::path archive =
            data() / "godot/app_userdata/Korvane/updates/korvane-2021.06.01.zip";
        ASSERT_FALSE(run(app::DefaultMode{}, [&](FakeEnvironment& env) {
            env.transport().etag = c.etag;
            env.transport().cut_after[kNew.url()] = half;
        }));
        const auto again = run(app::DefaultMode{}, [&](FakeEnvironment& env) {
            env.transport().etag = c.etag;
            env.transport().range_shift = c.range_shift;
        });
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(environment_->transport().ranges, c.ranges);
        EXPECT_EQ(read_file(archive), kNew.package());
        EXPECT_TRUE(client_is(kNew));
    }
}

TEST_F(UpdateRunTest, APackageThatCannotFitIsRefusedBeforeItsBodyIsFetched) {
    publish({kNew});
    const auto result =
        run(app::DefaultMode{}, [](FakeEnvironment& env) { env.faulty_files().limit_space(1000); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Failed to write zip:\nNot enough disk space for the package: " +
                  std::to_string(kNew.package().size()) +
                  " more bytes are needed and 1000 are free");
    // Nothing was held: the part file goes rather than stay empty.
    fs::path part = data() / "godot/app_userdata/Korvane/updates/korvane-2021.06.01.zip";
    part += ".part";
    EXPECT_FALSE(fs::exists(part));
}

// Whether its length is told or not, a download leaves the disk's reserve free, and a part file
// that no later download could continue does not stay to fill the disk.
TEST_F(UpdateRunTest, ADownloadKeepsTheReserveFreeAndDropsWhatItCannotKeep) {
    // Random bytes: the package is as large as its file.
    const std::string package = zip_fixture::build({{"korvane", random_bytes(400000), 0}});
    const std::string url = "http://127.0.0.1:27810/large/korvane-linux.zip";
    const fs::path part = data() / "godot/app_userdata/Korvane/updates/korvane-large.zip.part";
    fs::path note = part;
    note += ".resume";
    const std::string note_text = url + "\n\"v1\"\n";
    const std::uint64_t total = 1000000;  // a reserve of 10000 bytes
    const std::uint64_t free = 200000;
    struct Case {
        const char* label;
        bool announce;
        std::string message;
    };
    const Case cases[] = {
        {"told", true,
         "Failed to write zip:\nNot enough disk space for the package: " +
             std::to_string(package.size() + 10000) + " more bytes are needed and " +
             std::to_string(free) + " are free"},
        // The body comes in pieces of 16384 bytes: 11 fit above the reserve, the 12th does not
        // (the note beside the part file takes its few bytes too).
        {"not told", false,
         "Failed to write zip:\nNot enough disk space for the package: " +
             std::to_string(16384 + 10000) + " more bytes are needed and " +
             std::to_string(free - 11 * 16384 - note_text.size()) + " are free"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        transport_bodies_[url] = package;
        const auto result =
            run(app::RemoteMode{app::Channel::Release, "large", "2022-01-01T00:00:00Z", url},
                [&](FakeEnvironment& env) {
                    env.transport().announce = c.announce;
                    env.faulty_files().limit_space(free, total);
                });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(note));
        EXPECT_GE(environment_->faulty_files().space(data())->available, 10000u);
    }
}

// A network that drops the connection every so often: the run continues from the part file after
// a pause each time and installs in one go; the bar never moves back, and while the connection is
// lost the state says when it is tried again.
TEST_F(UpdateRunTest, ADownloadCutSeveralTimesCompletesInOneRun) {
    publish({kNew});
    const std::size_t size = kNew.package().size();
    const std::size_t piece = size / 4 + 1;

    const auto result = run(app::DefaultMode{}, [&](FakeEnvironment& env) {
        env.transport().cut_every[kNew.url()] = piece;
    });

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(client_is(kNew));
    EXPECT_EQ(environment_->transport().ranges,
              (std::vector<std::string>{"", "", std::to_string(piece), std::to_string(2 * piece),
                                        std::to_string(3 * piece)}));
    EXPECT_EQ(environment_->clock.pauses.size(), 3u);
    std::vector<app::Downloading> notices;
    for (std::size_t i = 0; i < downloads_.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(downloads_[i].received, downloads_[i - 1].received) << i;
        }
        if (downloads_[i].reconnect_at)
            notices.push_back(downloads_[i]);
    }
    const auto start = test_support::FakeRetryClock().now();
    ASSERT_EQ(notices.size(), 3u);
    for (std::size_t i = 0; i < notices.size(); ++i) {
        EXPECT_EQ(notices[i].received, (i + 1) * piece);
        EXPECT_EQ(notices[i].total, size);
        EXPECT_GT(*notices[i].reconnect_at, start);
    }
    EXPECT_FALSE(downloads_.back().reconnect_at);
    EXPECT_EQ(downloads_.back(), (app::Downloading{size, size}));
}

// The updates folder holds a directory where the package belongs: the package could never be
// put there, so nothing is downloaded.
TEST_F(UpdateRunTest, ADirectoryAtTheArchivePathFailsBeforeThePackageIsAskedFor) {
    publish({kNew});
    fs::create_directories(data() / "godot/app_userdata/Korvane/updates/korvane-2021.06.01.zip");
    const auto result = run(app::DefaultMode{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to create zip:\nIs a directory (os error 21)");
    EXPECT_EQ(environment_->transport().requests,
              std::vector<std::string>{logic::http::release_service_url()});
}

// The note beside a part file is only a help: one that could not be sent back as it is, or that
// is far too large to be a note, is ignored and the package is fetched from its start.
TEST_F(UpdateRunTest, ANoteThatIsNotAPlainValidatorIsIgnored) {
    struct Case {
        const char* label;
        std::string note;
        bool read;  // into memory: only a note that can be one
    };
    const Case cases[] = {
        {"a header injected", kNew.url() + "\n\"v1\"\rX-Injected: yes\n", true},
        {"a validator of 1025 bytes", kNew.url() + "\n" + std::string(1025, 'v') + "\n", false},
        {"2 MB", kNew.url() + "\n\"v1\"\n" + std::string(2 << 20, ' '), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        publish({kNew});
        const fs::path updates = data() / "godot/app_userdata/Korvane/updates";
        write_file(updates / "korvane-2021.06.01.zip.part", kNew.package().substr(0, 1000));
        write_file(updates / "korvane-2021.06.01.zip.part.resume", c.note);

        const auto result = run(app::DefaultMode{});

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(environment_->transport().ranges, (std::vector<std::string>{"", ""}));
        EXPECT_TRUE(client_is(kNew));
        const auto& reads = environment_->faulty_files().reads();
        const bool note_read =
            std::find(reads.begin(), reads.end(),
                      (updates / "korvane-2021.06.01.zip.part.resume").string()) != reads.end();
        EXPECT_EQ(note_read, c.read);
    }
}

// The part file holds the whole package and more (a kill just before the rename, then a changed
// file): the server refuses the range (416), and the run starts over from the beginning.
TEST_F(UpdateRunTest, ARefusedRangeStartsTheDownloadOverInTheSameRun) {
    publish({kNew});
    const fs::path updates = data() / "godot/app_userdata/Korvane/updates";
    write_file(updates / "korvane-2021.06.01.zip.part", kNew.package() + "and more");
    write_file(updates / "korvane-2021.06.01.zip.part.resume", kNew.url() + "\n\"v1\"\n");

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(environment_->transport().ranges,
              (std::vector<std::string>{"", std::to_string(kNew.package().size() + 8), ""}));
    EXPECT_EQ(read_file(updates / "korvane-2021.06.01.zip"), kNew.package());
    EXPECT_TRUE(client_is(kNew));
}

// A link planted where the updater keeps its own files (the part file, its note) is replaced,
// never written through: the files it points to outside the install root stay as they were.
TEST_F(UpdateRunTest, LinksInPlaceOfThePartFileAndItsNoteAreReplacedNotFollowed) {
    const fs::path outside = data() / "outside";
    write_file(outside / "precious", "the player's own file");
    write_file(outside / "note", "another file");
    const fs::path updates = data() / "godot/app_userdata/Korvane/updates";
    fs::create_directories(updates);
    fs::create_symlink(outside / "precious", updates / "korvane-2021.06.01.zip.part");
    fs::create_symlink(outside / "note", updates / "korvane-2021.06.01.zip.part.resume");
    publish({kNew});

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(outside / "precious"), "the player's own file");
    EXPECT_EQ(read_file(outside / "note"), "another file");
    EXPECT_FALSE(fs::is_symlink(updates / "korvane-2021.06.01.zip"));
    EXPECT_EQ(read_file(updates / "korvane-2021.06.01.zip"), kNew.package());
    EXPECT_FALSE(fs::exists(fs::symlink_status(updates / "korvane-2021.06.01.zip.part")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(updates / "korvane-2021.06.01.zip.part.resume")));
    EXPECT_TRUE(client_is(kNew));
}

}  // namespace
}  // namespace update_run_test
