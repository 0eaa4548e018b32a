#pragma once

// The update run in-process, with a stand-in for everything it touches: a release service and
// package host that answer from memory, a file system that fails or "crashes" on request over a
// temporary folder, a recorder for started programs, pauses and output. The fixture of the
// update_run_*_test files, each of which tests one behaviour of the run.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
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
#include "logic/run/update_run.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

// One namespace for every file that includes this, so that their tests share one fixture.
namespace update_run_test {

namespace fs = std::filesystem;
using logic::Error;
using test_support::FaultyFileSystem;
using test_support::SimulatedCrash;

// Answers GETs from a table of bodies; any other URL cannot be connected to. Bodies carry an
// ETag, honour ranges ("bytes=N-", "bytes=A-B" and "bytes=-N", as a static file server does:
// unless an If-Range names another validator; 416 for one past the end) and answer 304 when asked
// after their ETag. An answer can be cut off after a number of bytes: every answer (`cut_every`,
// a network that drops the connection but comes back), or the first one and every later one
// before its first byte (`cut_after`, a run that cannot finish). A URL of `statuses` answers with
// that status (an error page) instead of 200; one of `whole_only` ignores ranges (200). Safe to
// call from several threads at once, as the requests of an assembly are.
class FakeTransport : public logic::http::Transport {
  public:
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::size_t> cut_after;
    std::map<std::string, std::size_t> cut_every;
    std::map<std::string, long> statuses;
    std::vector<std::string> whole_only;
    std::string etag = "\"v1\"";  // "" for a server that gives no validator
    bool announce = true;         // false: the length of the body is not told
    std::size_t range_shift = 0;  // a 206 that starts this many bytes after the asked start
    std::vector<std::string> requests;
    // The Range of each request: "N" for "bytes=N-", "A-B" and "-N" as they are ("" without).
    std::vector<std::string> ranges;
    std::vector<std::string> conditions;                 // the If-None-Match header of each request
    std::map<std::string, std::size_t> body_bytes_sent;  // by URL
    // Called with each request's URL before it is answered, on the thread that asks and outside
    // the transport's lock, so that it may wait for what the run does meanwhile.
    std::function<void(const std::string& url)> before_answer;
    // Called with each request's URL and Range header ("" without) before it is answered, on
    // its thread but under the transport's lock, so that it may change what the transport
    // serves from then on (a package replaced on the server, a network gone).
    std::function<void(const std::string& url, const std::string& range)> on_request;

    std::expected<void, logic::http::GetError> get(const logic::http::Request& request,
                                                   logic::http::ResponseHandler& handler) override {
        using logic::http::GetFailure;
        using logic::http::TransportError;
        if (before_answer)
            before_answer(request.url);
        std::string range;
        std::string if_range;
        std::string if_none_match;
        for (const std::string& line : request.headers) {
            if (line.starts_with("Range: bytes="))
                range = line.substr(13);
            if (line.starts_with("If-Range: "))
                if_range = line.substr(10);
            if (line.starts_with("If-None-Match: "))
                if_none_match = line.substr(15);
        }
        std::unique_lock lock(mutex_);
        if (on_request)
            on_request(request.url, range.empty() ? "" : "bytes=" + range);
        requests.push_back(request.url);
        ranges.push_back(range.ends_with('-') && range.find('-') == range.size() - 1
                             ? range.substr(0, range.size() - 1)
                             : range);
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
        if (const auto status = statuses.find(request.url); status != statuses.end())
            head.status = status->second;
        head.etag = etag;
        if (!etag.empty() && if_none_match == etag) {
            head.status = 304;
            lock.unlock();
            return handler.on_response(head);
        }
        const bool ranges_honoured =
            head.status == 200 && !range.empty() && (if_range.empty() || if_range == etag) &&
            std::find(whole_only.begin(), whole_only.end(), request.url) == whole_only.end();
        if (ranges_honoured) {
            const std::size_t dash = range.find('-');
            std::size_t first = 0;
            std::size_t last = body.size() - 1;
            if (dash == 0) {
                first = body.size() - std::min(body.size(), std::stoul(range.substr(1)));
            } else {
                first = std::stoul(range.substr(0, dash));
                if (dash + 1 < range.size())
                    last = std::min(last, std::stoul(range.substr(dash + 1)));
            }
            if (first >= body.size()) {
                head.status = 416;
                head.content_range = "bytes */" + std::to_string(body.size());
                body = "<html>416</html>";
            } else {
                first += range_shift;
                head.status = 206;
                head.content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                     "/" + std::to_string(body.size());
                body = body.substr(first, last + 1 - first);
            }
        }
        if (announce)
            head.announced_length = body.size();
        std::size_t end = body.size();
        if (const auto cut = cut_after.find(request.url); cut != cut_after.end()) {
            end = std::min(end, cut->second);
            cut->second = 0;
        }
        if (const auto cut = cut_every.find(request.url); cut != cut_every.end())
            end = std::min(end, cut->second);
        lock.unlock();
        if (auto taken = handler.on_response(head); !taken)
            return taken;
        constexpr std::size_t kPiece = 16384;
        for (std::size_t at = 0; at < end; at += kPiece) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data()) + at;
            const std::size_t size = std::min(kPiece, end - at);
            {
                const std::lock_guard counting(mutex_);
                body_bytes_sent[request.url] += size;
            }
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

    // The ranges asked for `url`, in the order they were asked.
    std::vector<std::string> ranges_of(const std::string& url) {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> asked;
        for (std::size_t index = 0; index < requests.size(); ++index) {
            if (requests[index] == url)
                asked.push_back(ranges[index]);
        }
        return asked;
    }

  private:
    std::mutex mutex_;
};

class FakeEnvironment : public logic::Environment {
  public:
    explicit FakeEnvironment(const fs::path& data)
        : locations_(logic::paths::InstallLocations::under(data)) {}

    const logic::paths::InstallLocations& locations() const override { return locations_; }
    logic::files::FileSystem& files() override { return files_; }
    logic::http::Transport& http() override { return transport_; }
    std::span<const logic::signature::PublicKey> package_keys() override { return keys; }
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
    bool still_running(const logic::processes::Running& process) override {
        return std::find(clients.begin(), clients.end(), process) != clients.end() &&
               std::find(ended.begin(), ended.end(), process) == ended.end();
    }
    logic::processes::BootTime boot_clock_now() override { return now; }

    FaultyFileSystem& faulty_files() { return files_; }
    FakeTransport& transport() { return transport_; }

    std::vector<logic::signature::PublicKey> keys;  // none: packages are not verified
    std::vector<fs::path> started;
    std::optional<int> start_error;
    int pauses = 0;
    test_support::FakeRetryClock clock;
    std::string output;
    std::string notes;                               // what went to standard error
    std::vector<logic::processes::Running> clients;  // the processes that run the client
    std::vector<logic::processes::Running> ended;    // those of them that end once looked at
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

inline const Build kOld{"2021.05.20", "2021-05-20T08:15:00Z"};
inline const Build kNew{"2021.06.01", "2021-06-01T12:00:00+02:00"};

inline std::string random_bytes(std::size_t size) {
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

inline std::string release_answer(const std::vector<Build>& builds) {
    std::string data;
    for (const Build& build : builds) {
        if (!data.empty())
            data += ", ";
        data += R"({"created_at": ")" + build.created_at + R"(", "tag": ")" + build.tag + R"("})";
    }
    return R"({"data": [)" + data + "]}";
}

inline std::string state_name(const app::State& state) {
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
    std::expected<void, Error> run(const app::Mode& mode,
                                   const std::function<void(FakeEnvironment&)>& prepare = {}) {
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
            asked_ahead ? &*asked_ahead : nullptr);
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

}  // namespace update_run_test
