// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The update run assembling the new package with the installed build's kept package: the data of
// unchanged entries copied from it, only the rest fetched by range, the part file always the start
// of the server's file; and every way back to the whole download when it cannot be done so.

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

}  // namespace
}  // namespace update_run_test
