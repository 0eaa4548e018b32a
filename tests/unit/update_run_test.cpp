// The update run in-process, with a stand-in for everything it touches: a release service and
// package host that answer from memory, a file system that fails or "crashes" on request over a
// temporary folder, a recorder for started programs, pauses and output.

#include "logic/run/update_run.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/text.hpp"
#include "fake_retry_clock.hpp"
#include "faulty_file_system.hpp"
#include "logic/config/update_info.hpp"
#include "logic/http/check_latest.hpp"
#include "logic/http/download.hpp"
#include "logic/http/latest_build_ahead.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using logic::Error;
using test_support::FaultyFileSystem;
using test_support::SimulatedCrash;

// Answers GETs from a table of bodies; any other URL cannot be connected to. Bodies carry an
// ETag, honour ranges (416 for one past the end) and answer 304 when asked after their ETag. An
// answer can be cut off after a number of bytes: every answer (`cut_every`, a network that
// drops the connection but comes back), or the first one and every later one before its first
// byte (`cut_after`, a run that cannot finish).
class FakeTransport : public logic::http::Transport {
  public:
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::size_t> cut_after;
    std::map<std::string, std::size_t> cut_every;
    std::string etag = "\"v1\"";  // "" for a server that gives no validator
    bool announce = true;         // false: the length of the body is not told
    std::size_t range_shift = 0;  // a 206 that starts this many bytes after the asked start
    std::vector<std::string> requests;
    std::vector<std::string> ranges;      // the Range header of each request ("" without)
    std::vector<std::string> conditions;  // the If-None-Match header of each request
    std::map<std::string, std::size_t> body_bytes_sent;  // by URL

    std::expected<void, logic::http::GetError> get(const logic::http::Request& request,
                                                   logic::http::ResponseHandler& handler) override {
        using logic::http::GetFailure;
        using logic::http::TransportError;
        requests.push_back(request.url);
        std::string range;
        std::string if_range;
        std::string if_none_match;
        for (const std::string& line : request.headers) {
            if (line.starts_with("Range: bytes="))
                range = line.substr(13, line.size() - 14);
            if (line.starts_with("If-Range: "))
                if_range = line.substr(10);
            if (line.starts_with("If-None-Match: "))
                if_none_match = line.substr(15);
        }
        ranges.push_back(range);
        conditions.push_back(if_none_match);
        const auto found = bodies.find(request.url);
        if (found == bodies.end()) {
            return std::unexpected(
                GetFailure{GetFailure::Phase::Request,
                           TransportError(TransportError::Kind::Connect, "Connection refused",
                                          CURLE_COULDNT_CONNECT)});
        }
        std::string body = found->second;
        logic::http::ResponseHead head;
        head.status = 200;
        head.etag = etag;
        if (!etag.empty() && if_none_match == etag) {
            head.status = 304;
            return handler.on_response(head);
        }
        if (!range.empty() && if_range == etag && std::stoul(range) >= body.size()) {
            head.status = 416;
            head.content_range = "bytes */" + std::to_string(body.size());
            body = "<html>416</html>";
        } else if (!range.empty() && if_range == etag) {
            const std::size_t start = std::stoul(range) + range_shift;
            head.status = 206;
            head.content_range = "bytes " + std::to_string(start) + "-" +
                                 std::to_string(body.size() - 1) + "/" +
                                 std::to_string(body.size());
            body = body.substr(start);
        }
        if (announce)
            head.announced_length = body.size();
        if (auto taken = handler.on_response(head); !taken)
            return taken;
        std::size_t end = body.size();
        if (const auto cut = cut_after.find(request.url); cut != cut_after.end()) {
            end = std::min(end, cut->second);
            cut->second = 0;
        }
        if (const auto cut = cut_every.find(request.url); cut != cut_every.end())
            end = std::min(end, cut->second);
        constexpr std::size_t kPiece = 16384;
        for (std::size_t at = 0; at < end; at += kPiece) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data()) + at;
            const std::size_t size = std::min(kPiece, end - at);
            body_bytes_sent[request.url] += size;
            if (auto taken = handler.on_body(std::span(bytes, size)); !taken)
                return taken;
        }
        if (end < body.size()) {
            return std::unexpected(GetFailure{
                GetFailure::Phase::Body,
                TransportError(TransportError::Kind::Protocol,
                               "transfer closed with " + std::to_string(body.size() - end) +
                                   " bytes remaining to read",
                               CURLE_PARTIAL_FILE)});
        }
        return {};
    }
};

class FakeEnvironment : public logic::Environment {
  public:
    explicit FakeEnvironment(const fs::path& data)
        : locations_(logic::paths::InstallLocations::under(data)) {}

    const logic::paths::InstallLocations& locations() const override { return locations_; }
    logic::files::FileSystem& files() override { return files_; }
    logic::http::Transport& http() override { return transport_; }
    std::expected<void, logic::IoError> start_program(const fs::path& program) override {
        if (start_error)
            return std::unexpected(logic::IoError::from_errno(*start_error));
        started.push_back(program);
        return {};
    }
    void pause() override { ++pauses; }
    logic::http::RetryClock& retry_clock() override { return clock; }
    void print(std::string_view text) override { output += text; }
    void note(std::string_view text) override { notes += text; }
    std::vector<logic::processes::Running> running(const fs::path& program) override {
        running_asked.push_back(program);
        return clients;
    }
    logic::processes::BootTime boot_clock_now() override { return now; }

    FaultyFileSystem& faulty_files() { return files_; }
    FakeTransport& transport() { return transport_; }

    std::vector<fs::path> started;
    std::optional<int> start_error;
    int pauses = 0;
    test_support::FakeRetryClock clock;
    std::string output;
    std::string notes;                               // what went to standard error
    std::vector<logic::processes::Running> clients;  // the processes that run the client
    std::vector<fs::path> running_asked;             // the programs asked about
    logic::processes::BootTime now{};

  private:
    logic::paths::InstallLocations locations_;
    FaultyFileSystem files_;
    FakeTransport transport_;
};

// A build's package: the client, the three programs in bin/ and a data file, with the tag in
// every file so that a mix of two builds shows.
struct Build {
    std::string tag;
    std::string created_at;

    std::vector<std::pair<std::string, std::string>> files() const {
        return {{"korvane", "#!/bin/sh\necho client " + tag + "\n"},
                {"bin/korvane-updater", "updater " + tag + "\n"},
                {"bin/korvane_setup", "setup " + tag + "\n"},
                {"bin/korvane_oauth", "oauth " + tag + "\n"},
                {"data/version.txt", tag + "\n"},
                {"data/level.bin", std::string(300000, static_cast<char>('a' + tag.size()))}};
    }

    std::string package() const {
        std::vector<zip_fixture::Entry> entries;
        for (const auto& [name, data] : files())
            entries.emplace_back(name, data);
        return zip_fixture::build(entries);
    }

    std::string url() const { return logic::http::package_url(tag); }
};

const Build kOld{"2021.05.20", "2021-05-20T08:15:00Z"};
const Build kNew{"2021.06.01", "2021-06-01T12:00:00+02:00"};

std::string random_bytes(std::size_t size) {
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string release_answer(const std::vector<Build>& builds) {
    std::string data;
    for (const Build& build : builds) {
        if (!data.empty())
            data += ", ";
        data += R"({"created_at": ")" + build.created_at + R"(", "tag": ")" + build.tag + R"("})";
    }
    return R"({"data": [)" + data + "]}";
}

std::string state_name(const app::State& state) {
    struct Namer {
        std::string operator()(const app::Starting&) const { return "Starting"; }
        std::string operator()(const app::Ready&) const { return "Ready"; }
        std::string operator()(const app::CheckingUpdates&) const { return "CheckingUpdates"; }
        std::string operator()(const app::Downloading& d) const {
            return "Downloading " + std::to_string(d.received) + "/" + std::to_string(d.total);
        }
        std::string operator()(const app::Installing& i) const {
            return std::string("Installing ") + (i.write_archive ? "T" : "F") +
                   (i.update_database ? "T" : "F") + (i.decompress_update ? "T" : "F");
        }
        std::string operator()(const app::Launching&) const { return "Launching"; }
        std::string operator()(const app::Waiting&) const { return "Waiting"; }
    };
    return std::visit(Namer{}, state);
}

class UpdateRunTest : public testing::Test {
  public:
    // The release service lists these builds and the package host serves each one's package.
    void publish(const std::vector<Build>& builds) {
        transport_bodies_.clear();
        transport_bodies_[logic::http::release_service_url()] = release_answer(builds);
        for (const Build& build : builds)
            transport_bodies_[build.url()] = build.package();
    }

    // One run in a fresh environment over the same data folder; its environment stays for
    // inspection until the next run.
    std::expected<void, Error> run(
        const app::Mode& mode, const std::function<void(FakeEnvironment&)>& prepare = {},
        std::optional<logic::processes::BootTime> waited_since = std::nullopt) {
        environment_ = std::make_unique<FakeEnvironment>(data());
        environment_->transport().bodies = transport_bodies_;
        if (prepare)
            prepare(*environment_);
        states_.clear();
        downloads_.clear();
        // Asked on a thread of its own before the run begins, as the program asks while its
        // window sets up; the handle goes (joined) when the run has returned.
        std::optional<logic::http::LatestBuildAhead> asked_ahead;
        if (ask_ahead_) {
            asked_ahead.emplace(environment_->transport(), logic::http::release_service_url(),
                                logic::http::RetryPolicy::release_answer(), environment_->clock);
        }
        return logic::install(
            mode, *environment_,
            [&](const app::State& state) {
                if (const auto* downloading = std::get_if<app::Downloading>(&state))
                    downloads_.push_back(*downloading);
                const std::string name = state_name(state);
                // A download reports after every chunk: keep the first two and the last of a run.
                const auto downloading = [&](std::size_t back) {
                    return states_.size() >= back &&
                           states_[states_.size() - back].starts_with("Downloading");
                };
                if (name.starts_with("Downloading") && downloading(1) && downloading(2) &&
                    downloading(3)) {
                    states_.back() = name;
                } else {
                    states_.push_back(name);
                }
            },
            waited_since, asked_ahead ? &*asked_ahead : nullptr);
    }

    const logic::paths::InstallLocations& places() const { return environment_->locations(); }
    fs::path record_path() const { return data() / "godot/app_userdata/Korvane/update_info"; }
    fs::path client(const std::string& name) const {
        return data() / "godot/app_userdata/Korvane/client" / name;
    }
    std::optional<std::string> record_text() const {
        if (!fs::exists(record_path()))
            return std::nullopt;
        return read_file(record_path());
    }

    // Whether the client folder holds every file of `build` as its package has it.
    bool client_is(const Build& build) const {
        for (const auto& [name, data] : build.files()) {
            if (!fs::exists(client(name)) || read_file(client(name)) != data)
                return false;
        }
        return true;
    }

    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> output_lines() const {
        std::vector<std::string> lines;
        std::string_view rest = environment_->output;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            lines.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        return lines;
    }

    std::vector<std::string> launch_lines() const {
        std::vector<std::string> lines = {"Launching client..."};
        for (const char* name :
             {"korvane", "bin/korvane-updater", "bin/korvane_setup", "bin/korvane_oauth"}) {
            lines.push_back("chmod " + app::quoted(client(name).native()));
        }
        return lines;
    }

    // Installs `build` by a default run and checks that it went well.
    void install_by_default_run(const Build& build) {
        publish({build});
        const auto installed = run(app::DefaultMode{});
        ASSERT_TRUE(installed) << installed.error().message();
        ASSERT_TRUE(client_is(build));
    }

    const fs::path& data() const { return data_->path(); }
    // Starts over in a new, empty data folder.
    void fresh_data() { data_ = std::make_unique<TempDir>(); }

    std::unique_ptr<TempDir> data_ = std::make_unique<TempDir>();
    bool ask_ahead_ = false;  // the release service asked before the run, as the program does
    std::map<std::string, std::string> transport_bodies_;
    std::unique_ptr<FakeEnvironment> environment_;
    std::vector<std::string> states_;
    std::vector<app::Downloading> downloads_;  // every Downloading state, in order
};

TEST_F(UpdateRunTest, DefaultRunInstallsTheNewestBuildAndStartsIt) {
    publish({kNew, kOld});

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    const std::string size = std::to_string(kNew.package().size());
    EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Downloading 0/1",
                                                 "Downloading " + size + "/" + size,
                                                 "Installing FFF", "Installing TFF",
                                                 "Installing TFT", "Installing TTT", "Launching"}));
    std::vector<std::string> expected = {"Path: " + app::quoted(record_path().native()),
                                         "Running default install...", "Running remote install...",
                                         "Running local install..."};
    const auto launch = launch_lines();
    expected.insert(expected.end(), launch.begin(), launch.end());
    EXPECT_EQ(output_lines(), expected);
    EXPECT_EQ(environment_->transport().requests,
              (std::vector<std::string>{logic::http::release_service_url(), kNew.url()}));
    EXPECT_EQ(read_file(places().updates / "korvane-2021.06.01.zip"), kNew.package());
    EXPECT_TRUE(client_is(kNew));
    EXPECT_EQ(record_text(),
              "[active]\ntag=\"release.2021.06.01\"\n\n"
              "[release.2021.06.01]\ncreated_at=\"2021-06-01T12:00:00+02:00\"\n");
    EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
    EXPECT_EQ(environment_->pauses, 3);
}

TEST_F(UpdateRunTest, DefaultRunWithTheNewestBuildActiveOnlyStartsTheClient) {
    install_by_default_run(kNew);
    const std::string record_before = *record_text();

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Launching"}));
    EXPECT_EQ(environment_->transport().requests,
              std::vector<std::string>{logic::http::release_service_url()});
    EXPECT_EQ(record_text(), record_before);
    // Nothing was written: the four modes were already set, and the record is not saved.
    EXPECT_TRUE(environment_->faulty_files().log().empty())
        << environment_->faulty_files().log()[0];
    EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
    EXPECT_EQ(environment_->pauses, 1);
}

TEST_F(UpdateRunTest, AfterAWaitTheClientThatTheOtherRunJustStartedIsNotStartedTwice) {
    using logic::processes::BootTime;
    using namespace std::chrono_literals;
    install_by_default_run(kNew);
    const BootTime wait_began = 1000s;
    const BootTime now = wait_began + 90s;
    struct Case {
        const char* label;
        std::optional<BootTime> waited_since;
        std::vector<logic::processes::Running> clients;
        bool starts;
    };
    const Case cases[] = {
        {"started while this run waited, still running", wait_began, {{4321, now - 5s}}, false},
        {"one of two clients started while this run waited",
         wait_began,
         {{1111, wait_began - 5s}, {4321, now - 5s}},
         false},
        {"this run did not wait", std::nullopt, {{4321, now - 5s}}, true},
        {"running since before the wait", wait_began, {{4321, wait_began - 10ms}}, true},
        {"started while this run waited, a minute ago", wait_began, {{4321, now - 60s}}, true},
        {"no client running", wait_began, {}, true},
    };
    for (const Case& c : cases) {
        const auto result = run(
            app::DefaultMode{},
            [&](FakeEnvironment& environment) {
                environment.clients = c.clients;
                environment.now = now;
            },
            c.waited_since);

        ASSERT_TRUE(result) << c.label << ": " << result.error().message();
        std::vector<std::string> expected = {"Path: " + app::quoted(record_path().native()),
                                             "Running default install..."};
        if (c.starts) {
            const auto launch = launch_lines();
            expected.insert(expected.end(), launch.begin(), launch.end());
            EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")}) << c.label;
            EXPECT_EQ(environment_->notes, "") << c.label;
        } else {
            EXPECT_EQ(environment_->started, std::vector<fs::path>{}) << c.label;
            EXPECT_EQ(environment_->notes,
                      "The client that the other run started is still running (process 4321): "
                      "not starting a second one.\n")
                << c.label;
            EXPECT_EQ(environment_->running_asked, std::vector<fs::path>{client("korvane")})
                << c.label;
            EXPECT_EQ(states_, std::vector<std::string>{"CheckingUpdates"}) << c.label;
        }
        EXPECT_EQ(output_lines(), expected) << c.label;
        EXPECT_EQ(environment_->pauses, 1) << c.label;
    }
}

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
// start is what it was before there was a check.
TEST_F(UpdateRunTest, WithoutAKeptPackageAnUpToDateStartChecksNothing) {
    install_by_default_run(kNew);
    fs::remove(places().updates / "korvane-2021.06.01.zip");
    fs::remove(client("data/version.txt"));

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Launching"}));
    EXPECT_FALSE(fs::exists(client("data/version.txt")));
    EXPECT_TRUE(environment_->faulty_files().log().empty());
}

// A kept package that cannot serve is removed and the record stops naming the build (its history
// stays), so that the next start downloads and installs the build again.
TEST_F(UpdateRunTest, AKeptPackageThatCannotRepairIsRemovedAndTheBuildInstalledAgain) {
    struct Case {
        const char* label;
        std::function<void(UpdateRunTest&, const fs::path& package)> damage;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"package cut short",
         [](UpdateRunTest&, const fs::path& package) {
             fs::resize_file(package, fs::file_size(package) / 2);
         },
         "Invalid Zip archive: Could not find central directory end"},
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

TEST_F(UpdateRunTest, ADebugBuildStaysWhateverTheNewestTag) {
    const fs::path package = data() / "debug.zip";
    write_file(package, kOld.package());
    ASSERT_TRUE(run(app::LocalMode{app::Channel::Debug, "d7", package.native()}));
    publish({kNew});

    const auto result = run(app::DefaultMode{});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(environment_->transport().requests,
              std::vector<std::string>{logic::http::release_service_url()});
    EXPECT_EQ(record_text(), "[active]\ntag=\"debug.d7\"\n");
}

TEST_F(UpdateRunTest, LocalInstallShowsTwoTicksAndKeepsNoArchive) {
    const fs::path package = data() / "local build.zip";
    write_file(package, kOld.package());

    const auto result = run(app::LocalMode{app::Channel::Release, "l1", package.native()});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(states_, (std::vector<std::string>{"Installing FFT", "Installing FTT", "Launching"}));
    EXPECT_EQ(record_text(), "[active]\ntag=\"release.l1\"\n");
    EXPECT_FALSE(fs::exists(places().updates));
    EXPECT_EQ(environment_->pauses, 2);
}

TEST_F(UpdateRunTest, RemoteInstallAddsTheBuildToItsChannelsHistory) {
    publish({kNew});
    const auto result =
        run(app::RemoteMode{app::Channel::Debug, kNew.tag, "2021-06-01T10:00:00.5Z", kNew.url()});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(record_text(),
              "[active]\ntag=\"debug.2021.06.01\"\n\n"
              "[debug.2021.06.01]\ncreated_at=\"2021-06-01T10:00:00.500+00:00\"\n");
}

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

// A local install prunes the same way, and never removes the file that it was read from, even
// when that file lies in the updates folder under another build's name.
TEST_F(UpdateRunTest, ALocalInstallKeepsTheFileItWasReadFrom) {
    install_by_default_run(kOld);
    install_by_default_run(kNew);
    const fs::path source = places().updates / "korvane-2021.05.20.zip";

    const auto result = run(app::LocalMode{app::Channel::Release, "l1", source.native()});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(names_in(places().updates),
              (std::vector<std::string>{"korvane-2021.05.20.zip", "korvane-2021.06.01.zip",
                                        "korvane-2021.06.01.zip.resume"}));
    EXPECT_TRUE(client_is(kOld));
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

TEST_F(UpdateRunTest, AServiceThatCannotBeReachedIsAskedThreeMoreTimes) {
    const auto result = run(app::DefaultMode{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "HTTP error:\nGET request failed to " + logic::http::release_service_url() +
                  ":\nfailed to connect to the server: Connection refused");
    EXPECT_EQ(environment_->transport().requests.size(), 4u);
    EXPECT_EQ(environment_->clock.pauses.size(), 3u);
}

// The program asks the release service before the run begins, and the run takes the answer
// where it would have asked: whatever the answer, the run goes exactly as when it asks itself,
// and the service is asked as often (once, or once plus its retries).
TEST_F(UpdateRunTest, AnAnswerAskedAheadLeavesTheRunAsItWas) {
    struct Case {
        const char* label;
        std::function<void(UpdateRunTest&)> arrange;
    };
    const std::string release_url = logic::http::release_service_url();
    const std::vector<Case> cases = {
        {"an update",
         [](UpdateRunTest& test) {
             test.publish({kNew, kOld});
         }},
        {"up to date", [](UpdateRunTest& test) { test.install_by_default_run(kNew); }},
        {"a debug build",
         [](UpdateRunTest& test) {
             test.install_by_default_run(kOld);
             write_file(test.record_path(), "[active]\ntag=\"debug.x\"\n");
             test.publish({kNew});
         }},
        {"service unreachable", [](UpdateRunTest&) {}},
        {"no data key",
         [&](UpdateRunTest& test) {
             test.transport_bodies_[release_url] = R"({"error": "not found"})";
         }},
        {"not JSON",
         [&](UpdateRunTest& test) { test.transport_bodies_[release_url] = "<html>502</html>"; }},
        {"an empty list", [](UpdateRunTest& test) { test.publish({}); }},
        // Asked ahead but never taken: the record stops the run first.
        {"a record that does not load",
         [](UpdateRunTest& test) {
             test.publish({kNew});
             write_file(test.record_path(), "[beta.r5]\ncreated_at=2021-06-01T10:00:00Z\n");
         }},
    };
    struct Outcome {
        std::string result;
        std::vector<std::string> states;
        std::vector<std::string> output;
        std::vector<std::string> requests;
        std::size_t retry_pauses = 0;
        std::vector<std::string> started;
        std::optional<std::string> record;
    };
    // Each variant runs in a data folder of its own: paths are compared below it.
    const auto relative = [&](std::string text) {
        for (std::size_t at; (at = text.find(data().native())) != std::string::npos;)
            text.replace(at, data().native().size(), "DATA");
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Outcome> outcomes;
        for (const bool ahead : {false, true}) {
            fresh_data();
            transport_bodies_.clear();
            ask_ahead_ = false;
            fs::create_directories(record_path().parent_path());
            c.arrange(*this);
            ask_ahead_ = ahead;
            const auto result = run(app::DefaultMode{});
            Outcome outcome{result ? "ok" : result.error().message(),
                            states_,
                            {},
                            environment_->transport().requests,
                            environment_->clock.pauses.size(),
                            {},
                            record_text()};
            for (const std::string& line : output_lines())
                outcome.output.push_back(relative(line));
            for (const fs::path& program : environment_->started)
                outcome.started.push_back(relative(program.native()));
            outcomes.push_back(std::move(outcome));
        }
        EXPECT_EQ(outcomes[1].result, outcomes[0].result);
        EXPECT_EQ(outcomes[1].states, outcomes[0].states);
        EXPECT_EQ(outcomes[1].output, outcomes[0].output);
        EXPECT_EQ(outcomes[1].retry_pauses, outcomes[0].retry_pauses);
        EXPECT_EQ(outcomes[1].started, outcomes[0].started);
        EXPECT_EQ(outcomes[1].record, outcomes[0].record);
        if (std::string(c.label) == "a record that does not load") {
            // The only difference: the request went out before the record was read.
            EXPECT_EQ(outcomes[0].requests, std::vector<std::string>{});
            EXPECT_EQ(outcomes[1].requests, std::vector<std::string>{release_url});
        } else {
            EXPECT_EQ(outcomes[1].requests, outcomes[0].requests);
            const auto asked =
                std::count(outcomes[1].requests.begin(), outcomes[1].requests.end(), release_url);
            EXPECT_EQ(asked, std::string(c.label) == "service unreachable" ? 4 : 1);
        }
    }
    ask_ahead_ = false;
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

    const auto again = run(reinstall);

    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(environment_->transport().conditions, std::vector<std::string>{""});
    EXPECT_EQ(environment_->transport().body_bytes_sent[kNew.url()], kNew.package().size());
    EXPECT_TRUE(client_is(kNew));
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

// Every file below `folder` that has the form of the updater's temporaries, and every part file
// that holds nothing or note without its part file: what a finished run must not leave.
std::vector<std::string> litter_in(const fs::path& folder) {
    std::vector<std::string> litter;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        const bool empty_part = name.ends_with(".zip.part") && fs::file_size(item.path()) == 0;
        fs::path part = item.path();
        part.replace_extension();
        const bool orphan_note = name.ends_with(".zip.part.resume") && !fs::exists(part);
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
