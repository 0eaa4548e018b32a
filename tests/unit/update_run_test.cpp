// The update run in-process, with a stand-in for everything it touches: a release service and
// package host that answer from memory, a file system that fails or "crashes" on request over a
// temporary folder, a recorder for started programs, pauses and output.

#include "logic/update_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/text.hpp"
#include "faulty_file_system.hpp"
#include "logic/config/update_info.hpp"
#include "logic/http/check_latest.hpp"
#include "logic/http/download.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using logic::Error;
using test_support::FaultyFileSystem;
using test_support::SimulatedCrash;

// Answers GETs from a table of bodies; any other URL cannot be connected to. Bodies carry an
// ETag and honour ranges; a body can be cut off after a number of bytes.
class FakeTransport : public logic::http::Transport {
  public:
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::size_t> cut_after;
    std::string etag = "\"v1\"";  // "" for a server that gives no validator
    std::size_t range_shift = 0;  // a 206 that starts this many bytes after the asked start
    std::vector<std::string> requests;
    std::vector<std::string> ranges;  // the Range header of each request ("" without)

    std::expected<void, logic::http::GetFailure> get(
        const logic::http::Request& request, logic::http::ResponseHandler& handler) override {
        using logic::http::GetFailure;
        using logic::http::TransportError;
        requests.push_back(request.url);
        std::string range;
        std::string if_range;
        for (const std::string& line : request.headers) {
            if (line.starts_with("Range: bytes="))
                range = line.substr(13, line.size() - 14);
            if (line.starts_with("If-Range: "))
                if_range = line.substr(10);
        }
        ranges.push_back(range);
        const auto found = bodies.find(request.url);
        if (found == bodies.end()) {
            return std::unexpected(
                GetFailure{GetFailure::Phase::Request,
                           TransportError(TransportError::Kind::Connect, "Connection refused")});
        }
        std::string body = found->second;
        logic::http::ResponseHead head;
        head.status = 200;
        head.etag = etag;
        if (!range.empty() && if_range == etag && std::stoul(range) < body.size()) {
            const std::size_t start = std::stoul(range) + range_shift;
            head.status = 206;
            head.content_range = "bytes " + std::to_string(start) + "-" +
                                 std::to_string(body.size() - 1) + "/" +
                                 std::to_string(body.size());
            body = body.substr(start);
        }
        head.announced_length = body.size();
        if (!handler.on_response(head))
            return aborted();
        std::size_t end = body.size();
        if (const auto cut = cut_after.find(request.url); cut != cut_after.end())
            end = std::min(end, cut->second);
        constexpr std::size_t kPiece = 16384;
        for (std::size_t at = 0; at < end; at += kPiece) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data()) + at;
            if (!handler.on_body(std::span(bytes, std::min(kPiece, end - at))))
                return aborted();
        }
        if (end < body.size()) {
            return std::unexpected(
                GetFailure{GetFailure::Phase::Body,
                           TransportError(TransportError::Kind::Protocol, "connection cut off")});
        }
        return {};
    }

  private:
    static std::unexpected<logic::http::GetFailure> aborted() {
        using logic::http::GetFailure;
        using logic::http::TransportError;
        return std::unexpected(
            GetFailure{GetFailure::Phase::Body,
                       TransportError(TransportError::Kind::Unknown, "aborted by the receiver")});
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
        return logic::install(
            mode, *environment_,
            [&](const app::State& state) {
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
            waited_since);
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
    std::map<std::string, std::string> transport_bodies_;
    std::unique_ptr<FakeEnvironment> environment_;
    std::vector<std::string> states_;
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
    fs::path part = data() / "godot/app_userdata/Korvane/updates/korvane-2021.06.01.zip";
    part += ".part";
    EXPECT_EQ(read_file(part), "");
}

TEST_F(UpdateRunTest, ASuccessfulRemoteInstallRemovesOtherTagsPartFiles) {
    const fs::path updates = data() / "godot/app_userdata/Korvane/updates";
    write_file(updates / "korvane-abandoned.zip.part", "half a package");
    write_file(updates / "korvane-abandoned.zip.part.resume", "url\n\"v1\"\n");
    write_file(updates / "korvane-2021.05.20.zip", "an older package kept as it is");
    install_by_default_run(kNew);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(updates))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"korvane-2021.05.20.zip", "korvane-2021.06.01.zip"}));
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

// The run is cut short at every change it makes to the disk in turn (as by a kill or a power
// cut), or a write fails there (a full disk); then the newest build is the old one again (a
// withdrawn release) and a fresh default run follows. That run must never start a client folder
// that is not wholly the build it starts, and the history must survive.
TEST_F(UpdateRunTest, NoCutOrFailedWriteIsFollowedByAMixedClientOrALostHistory) {
    // A clean update tells how many operations and writes there are to cut at.
    std::size_t operations = 0;
    std::size_t writes = 0;
    install_by_default_run(kOld);
    install_by_default_run(kNew);
    operations = environment_->faulty_files().operations();
    writes = environment_->faulty_files().writes();
    ASSERT_GT(operations, 10u);

    struct Cut {
        bool crash;
        std::size_t at;
    };
    std::vector<Cut> cuts;
    for (std::size_t at = 1; at <= operations; ++at)
        cuts.push_back({true, at});
    for (std::size_t at = 1; at <= writes; ++at)
        cuts.push_back({false, at});

    for (const Cut& cut : cuts) {
        SCOPED_TRACE((cut.crash ? "crash before operation " : "failing write ") +
                     std::to_string(cut.at));
        fresh_data();
        install_by_default_run(kOld);

        publish({kNew, kOld});
        try {
            const auto interrupted = run(app::DefaultMode{}, [&](FakeEnvironment& environment) {
                if (cut.crash)
                    environment.faulty_files().crash_at(cut.at);
                else
                    environment.faulty_files().fail_write(cut.at, ENOSPC);
            });
            if (interrupted) {
                EXPECT_TRUE(client_is(kNew));
            }
        } catch (const SimulatedCrash&) {
        }

        // The record always reads, and still knows the old build.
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
    }
}

}  // namespace
