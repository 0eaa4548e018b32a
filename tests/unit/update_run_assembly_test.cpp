// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The update run assembling the new package with the installed build's kept package: the data of
// unchanged entries copied from it, only the rest fetched by range, the part file always the start
// of the server's file; and every way back to the whole download when it cannot be done so.

#include "logic/signature/signature_url.hpp"
#include "minisign_fixture.hpp"
#include "update_run_fixture.hpp"

namespace update_run_test {
namespace {

// A build shaped like a game's: an engine that does not change between builds, a main pack that
// does, small files of which some change, and the four programs with the tag in them.
struct Game {
    std::string tag;
    std::string created_at;
    std::vector<std::pair<std::string, std::string>> files;

    std::string url() const { return logic::http::package_url(tag); }
    Build build() const { return Build{tag, created_at}; }
    std::string package() const {
        std::vector<zip_fixture::Entry> entries;
        for (const auto& [name, data] : files)
            entries.emplace_back(name, data, name.ends_with('/') ? 0 : 8);
        return zip_fixture::build(entries);
    }
};

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// `changed` picks the files that differ from the first build: the pack and every other small file
// by default.
Game game(const std::string& tag, const std::string& created_at, unsigned seed) {
    Game made{tag, created_at, {}};
    made.files = {{"korvane", "#!/bin/sh\necho client " + tag + "\n"},
                  {"bin/", ""},
                  {"bin/korvane-updater", "updater " + tag + "\n"},
                  {"bin/korvane_setup", "setup\n"},
                  {"bin/korvane_oauth", "oauth\n"},
                  {"engine.so", noise(400000, 1)},
                  {"data/pack.bin", noise(250000, seed)}};
    for (unsigned index = 0; index < 10; ++index) {
        const unsigned version = index % 2 == 0 ? seed : 1;
        made.files.emplace_back("data/small" + std::to_string(index) + ".bin",
                                noise(5000 + 1000 * index, 100 * version + index));
    }
    return made;
}

const Game kOldGame = game(kOld.tag, kOld.created_at, 1);
const Game kNewGame = game(kNew.tag, kNew.created_at, 2);

// What the two packages share: the compressed bytes of the entries unchanged.
std::size_t shared_bytes(const Game& one, const Game& other) {
    std::size_t shared = 0;
    for (const auto& [name, data] : other.files) {
        for (const auto& [old_name, old_data] : one.files) {
            if (old_name == name && old_data == data && !data.empty())
                shared += zip_fixture::deflate_raw(data).size();
        }
    }
    return shared;
}

class AssemblyTest : public UpdateRunTest {
  public:
    void publish_games(const std::vector<Game>& games) {
        std::vector<Build> builds;
        for (const Game& each : games)
            builds.push_back(each.build());
        transport_bodies_.clear();
        transport_bodies_[logic::http::release_service_url()] = release_answer(builds);
        for (const Game& each : games)
            transport_bodies_[each.url()] = each.package();
    }

    void install(const Game& installed) {
        publish_games({installed});
        const auto result = run(app::DefaultMode{});
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_TRUE(client_holds(installed));
        ASSERT_EQ(read_file(kept(installed)), installed.package());
    }

    bool client_holds(const Game& installed) const {
        for (const auto& [name, data] : installed.files) {
            if (name.ends_with('/'))
                continue;
            if (!fs::exists(client(name)) || read_file(client(name)) != data)
                return false;
        }
        return true;
    }

    fs::path kept(const Game& of, const std::string& suffix = "") const {
        return data() / "godot/app_userdata/Korvane/updates" /
               ("korvane-" + of.tag + ".zip" + suffix);
    }

    std::vector<std::string> package_ranges(const Game& of) {
        return environment_->transport().ranges_of(of.url());
    }

    // The bytes that the ranges asked for, the end (asked with "-N") and whole answers apart.
    static std::size_t bytes_asked(const std::vector<std::string>& ranges) {
        std::size_t bytes = 0;
        for (const std::string& range : ranges) {
            const std::size_t dash = range.find('-');
            if (dash == std::string::npos || dash == 0 || dash + 1 == range.size())
                continue;
            bytes += std::stoul(range.substr(dash + 1)) - std::stoul(range.substr(0, dash)) + 1;
        }
        return bytes;
    }
};

const std::string kEnd = "-131072";

// An update where half of the package is unchanged: its end first, then only the rest by
// range, the kept package of the new build the server's file byte for byte; the bar counts the
// bytes assembled and how many came from the kept package, and one line says what came from
// where.
TEST_F(AssemblyTest, AnUpdateFetchesOnlyWhatChanged) {
    install(kOldGame);
    publish_games({kOldGame, kNewGame});

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(client_holds(kNewGame));
    const std::string package = kNewGame.package();
    EXPECT_TRUE(read_file(kept(kNewGame)) == package);
    EXPECT_FALSE(fs::exists(kept(kNewGame, ".part")));
    EXPECT_EQ(read_file(kept(kNewGame, ".resume")), kNewGame.url() + "\n\"v1\"\n");
    const std::vector<std::string> ranges = package_ranges(kNewGame);
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], kEnd);
    // The engine's data at least is copied (smaller unchanged files may be fetched with what lies
    // around them, as a request may cost more than their bytes), and nothing copied is fetched.
    ASSERT_FALSE(downloads_.empty());
    const std::uint64_t reused = downloads_.back().reused;
    EXPECT_GE(reused, zip_fixture::deflate_raw(noise(400000, 1)).size());
    EXPECT_LE(reused, shared_bytes(kOldGame, kNewGame));
    EXPECT_LE(bytes_asked(ranges) + reused, package.size());
    EXPECT_LE(environment_->transport().body_bytes_sent[kNewGame.url()], package.size() - reused);
    EXPECT_EQ(downloads_.back().received, package.size());
    EXPECT_EQ(downloads_.back().total, package.size());
    const auto fetched = environment_->transport().body_bytes_sent[kNewGame.url()];
    const auto in_megabytes = [](std::uint64_t bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
        return std::string(text);
    };
    EXPECT_EQ(environment_->notes, "Fetched " + in_megabytes(fetched) + " of the package; " +
                                       in_megabytes(reused) + " reused from the kept package.\n");
    // Standard output is the same as a whole download's.
    std::vector<std::string> lines = {"Path: " + app::quoted(record_path().native()),
                                      "Running default install...", "Running remote install...",
                                      "Running local install..."};
    for (const std::string& line : launch_lines())
        lines.push_back(line);
    EXPECT_EQ(output_lines(), lines);
}

// Where `data` begins in `package`, as a stored run of it (deflate keeps noise as it is).
std::size_t place_of(const std::string& package, const std::string& data) {
    const std::size_t at = package.find(data.substr(1000, 200));
    EXPECT_NE(at, std::string::npos);
    return at;
}

// Whenever the assembly cannot be done as planned, the whole download of today follows within
// the same run, having cost at most the request for the package's end: a server that ignores
// ranges, or that gives no validator to ask the rest with; a kept package that cannot be read
// (nothing is asked then); a new package that is not a zip (its unpack then fails as it would).
TEST_F(AssemblyTest, EveryDoubtFallsBackToTheWholeDownload) {
    const std::string noise_package = noise(300000, 9);
    const struct {
        const char* label;
        std::function<void(AssemblyTest&)> change;
        std::function<void(FakeEnvironment&)> serve;
        std::vector<std::string> ranges;
        bool installed;
    } cases[] = {
        {"a server that ignores ranges",
         [](AssemblyTest&) {},
         [](FakeEnvironment& environment) {
             environment.transport().whole_only = {kNewGame.url()};
         },
         {kEnd, ""},
         true},
        {"a server without a validator",
         [](AssemblyTest&) {},
         [](FakeEnvironment& environment) { environment.transport().etag = ""; },
         {kEnd, ""},
         true},
        {"a kept package cut short",
         [](AssemblyTest& t) { fs::resize_file(t.kept(kOldGame), 1000); },
         {},
         {""},
         true},
        {"no kept package", [](AssemblyTest& t) { fs::remove(t.kept(kOldGame)); }, {}, {""}, true},
        {"a new package that is no zip",
         [&](AssemblyTest& t) { t.transport_bodies_[kNewGame.url()] = noise_package; },
         {},
         {kEnd, ""},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install(kOldGame);
        publish_games({kOldGame, kNewGame});
        c.change(*this);

        const auto result = run(app::DefaultMode{}, c.serve);

        EXPECT_EQ(package_ranges(kNewGame), c.ranges);
        EXPECT_EQ(environment_->notes, "");
        if (!c.installed) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().message().starts_with(
                "Failed to unzip to client folder:\nInvalid Zip archive"))
                << result.error().message();
            EXPECT_TRUE(client_holds(kOldGame));
            continue;
        }
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(client_holds(kNewGame));
        EXPECT_TRUE(read_file(kept(kNewGame)) == kNewGame.package());
        EXPECT_EQ(environment_->transport().body_bytes_sent[kNewGame.url()],
                  kNewGame.package().size());
    }
}

// A package replaced on the server while it is assembled: If-Range makes the server answer the
// next range with the whole new package (200), and the run downloads that whole; nothing of the
// two packages is spliced.
TEST_F(AssemblyTest, APackageReplacedMidAssemblyIsFetchedWhole) {
    const Game replaced = game(kNew.tag, kNew.created_at, 3);
    install(kOldGame);
    publish_games({kOldGame, kNewGame});

    const auto result = run(app::DefaultMode{}, [&](FakeEnvironment& environment) {
        FakeTransport& transport = environment.transport();
        transport.on_request = [&transport, &replaced](const std::string& url,
                                                       const std::string& range) {
            if (url == kNewGame.url() && range != "bytes=" + kEnd && transport.etag == "\"v1\"") {
                transport.bodies[url] = replaced.package();
                transport.etag = "\"v2\"";
            }
        };
    });

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(client_holds(replaced));
    EXPECT_TRUE(read_file(kept(kNewGame)) == replaced.package());
    EXPECT_EQ(read_file(kept(kNewGame, ".resume")), kNewGame.url() + "\n\"v2\"\n");
    const std::vector<std::string> ranges = package_ranges(kNewGame);
    ASSERT_GE(ranges.size(), 3u);
    EXPECT_EQ(ranges.front(), kEnd);
    const std::size_t dash = ranges[1].find('-');
    EXPECT_TRUE(dash != std::string::npos && dash > 0 && dash + 1 < ranges[1].size())
        << "a range of the package, asked with If-Range: " << ranges[1];
    EXPECT_EQ(ranges.back().find('-'), std::string::npos) << "the last asks for the rest";
    EXPECT_EQ(environment_->notes, "");
}

// A kept package whose entry was damaged on the disk since it was installed: the entry copied
// from it fails its CRC at the unpack, and the package is fetched whole and installed within the
// same run.
TEST_F(AssemblyTest, ACopiedEntryThatFailsItsChecksumHasThePackageFetchedWhole) {
    install(kOldGame);
    publish_games({kOldGame, kNewGame});
    std::string damaged = read_file(kept(kOldGame));
    damaged[place_of(damaged, noise(400000, 1)) + 50000] ^= 0x20;
    write_file(kept(kOldGame), damaged);

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(client_holds(kNewGame));
    EXPECT_TRUE(read_file(kept(kNewGame)) == kNewGame.package());
    const std::vector<std::string> ranges = package_ranges(kNewGame);
    ASSERT_GE(ranges.size(), 3u);
    EXPECT_EQ(ranges.front(), kEnd);
    EXPECT_EQ(ranges.back(), "") << "the whole package, last";
    EXPECT_TRUE(environment_->notes.ends_with(
        "The package assembled with the kept package did not unpack (Invalid checksum): fetching "
        "it whole.\n"))
        << environment_->notes;
}

// A run cut off in the middle of the assembly leaves the part file holding the start of the
// server's file, with its note; the next run continues it from there, asking for nothing before
// it but the package's end.
TEST_F(AssemblyTest, ACutAssemblyIsResumedByTheNextRun) {
    install(kOldGame);
    publish_games({kOldGame, kNewGame});
    const std::string package = kNewGame.package();

    // The network goes once two ranges were asked for.
    const auto cut = run(app::DefaultMode{}, [&](FakeEnvironment& environment) {
        FakeTransport& transport = environment.transport();
        transport.on_request = [&transport, asked = 0](const std::string& url,
                                                       const std::string& range) mutable {
            if (url == kNewGame.url() && range != "bytes=" + kEnd && ++asked == 2)
                transport.bodies.erase(url);
        };
    });
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("HTTP error:")) << cut.error().message();
    const std::string held = read_file(kept(kNewGame, ".part"));
    ASSERT_GT(held.size(), 0u);
    ASSERT_LT(held.size(), package.size());
    EXPECT_TRUE(package.starts_with(held)) << "the part file is not the start of the package";
    EXPECT_EQ(read_file(kept(kNewGame, ".part.resume")), kNewGame.url() + "\n\"v1\"\n");
    EXPECT_TRUE(client_holds(kOldGame));

    const auto resumed = run(app::DefaultMode{});

    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE(client_holds(kNewGame));
    EXPECT_TRUE(read_file(kept(kNewGame)) == package);
    const std::vector<std::string> ranges = package_ranges(kNewGame);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), kEnd);
    for (std::size_t index = 1; index < ranges.size(); ++index)
        EXPECT_GE(std::stoul(ranges[index]), held.size()) << ranges[index];
}

// A part file cut in the middle of data that is copied: the local header before it is read back
// from the part file, and the copy goes on from where it stopped.
TEST_F(AssemblyTest, APartFileCutInCopiedDataIsContinuedFromTheKeptPackage) {
    install(kOldGame);
    publish_games({kOldGame, kNewGame});
    const std::string package = kNewGame.package();
    const std::size_t cut = place_of(package, noise(400000, 1)) + 100000;
    write_file(kept(kNewGame, ".part"), package.substr(0, cut));
    write_file(kept(kNewGame, ".part.resume"), kNewGame.url() + "\n\"v1\"\n");

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(read_file(kept(kNewGame)) == package);
    EXPECT_TRUE(client_holds(kNewGame));
    const std::vector<std::string> ranges = package_ranges(kNewGame);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), kEnd);
    for (std::size_t index = 1; index < ranges.size(); ++index)
        EXPECT_GE(std::stoul(ranges[index]), cut + 250000) << "the engine's rest was fetched";
    EXPECT_GE(downloads_.back().reused, 250000u);
}

// Entries in another order, and an unchanged entry under a name of another length (its local
// header longer, so its data elsewhere than the kept header says: fetched, not copied).
TEST_F(AssemblyTest, EntriesInAnotherOrderOrUnderLongerNamesAreAssembledRight) {
    Game reordered = kNewGame;
    std::reverse(reordered.files.begin(), reordered.files.end());
    Game renamed = kNewGame;
    for (auto& [name, data] : renamed.files) {
        if (name == "engine.so")
            name = "engine64.so";
    }
    const struct {
        const char* label;
        const Game& fresh;
        bool engine_copied;
    } cases[] = {
        {"in another order", reordered, true},
        {"the engine under a longer name", renamed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install(kOldGame);
        publish_games({kOldGame, c.fresh});

        const auto result = run(app::DefaultMode{});

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(client_holds(c.fresh));
        EXPECT_TRUE(read_file(kept(c.fresh)) == c.fresh.package());
        // Of the engine, what the package's end (fetched first) does not hold.
        EXPECT_EQ(downloads_.back().reused >= 250000, c.engine_copied) << downloads_.back().reused;
    }
}

// In a build with the publisher's keys, the assembled package is hashed as it is assembled, in
// file order, and verifies; a kept package whose entry was changed on the disk makes it fail, and
// the package is fetched whole within the run, verified and installed.
TEST_F(AssemblyTest, AnAssembledPackageIsVerifiedByteForByte) {
    TempDir signing;
    const auto sign = [&](const Game& of) {
        const fs::path file = signing.path() / (of.tag + ".zip");
        write_file(file, of.package());
        return minisign_fixture::sign(file, "release-2021", "tag:" + of.tag,
                                      file.native() + ".minisig");
    };
    const auto signed_run = [&](FakeEnvironment& environment) {
        environment.keys = {minisign_fixture::public_key("release-2021")};
    };
    const auto publish_signed = [&](const std::vector<Game>& games) {
        publish_games(games);
        for (const Game& each : games)
            transport_bodies_[logic::signature::signature_url(each.url())] = sign(each);
    };
    for (const bool tampered : {false, true}) {
        SCOPED_TRACE(tampered ? "a kept entry changed on the disk" : "as kept");
        fresh_data();
        publish_signed({kOldGame});
        ASSERT_TRUE(run(app::DefaultMode{}, signed_run));
        publish_signed({kOldGame, kNewGame});
        if (tampered) {
            std::string bytes = read_file(kept(kOldGame));
            bytes[place_of(bytes, noise(400000, 1)) + 30000] ^= 0x01;
            write_file(kept(kOldGame), bytes);
        }

        const auto result = run(app::DefaultMode{}, signed_run);

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(client_holds(kNewGame));
        EXPECT_TRUE(read_file(kept(kNewGame)) == kNewGame.package());
        EXPECT_TRUE(fs::exists(kept(kNewGame, ".minisig")));
        const std::vector<std::string> ranges = package_ranges(kNewGame);
        ASSERT_GE(ranges.size(), 2u);
        EXPECT_EQ(ranges.front(), kEnd);
        EXPECT_EQ(ranges.back() == "", tampered);
        EXPECT_EQ(environment_->notes.find("does not verify") != std::string::npos, tampered)
            << environment_->notes;
    }
}

}  // namespace
}  // namespace update_run_test
