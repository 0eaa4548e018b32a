// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The update run's installs, each through to the started client: the default run that installs
// the newest build or finds it current, the remote and local installs, what each shows, prints,
// records and starts; a run that waited for another; the release service asked ahead.

#include "update_run_fixture.hpp"

namespace update_run_test {
namespace {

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

// A start that finds a client of the installation started less than a minute ago, and still
// running where it would start one, starts no second game, whether it waited for the run that
// started it or came after it had finished. An install by command line starts what it installed.
TEST_F(UpdateRunTest, AStartLeavesTheGameThatStartedLessThanAMinuteAgo) {
    using logic::processes::BootTime;
    using logic::processes::Running;
    using namespace std::chrono_literals;
    const BootTime now = 1000s;
    enum Mode : bool { start, local };
    struct Case {
        const char* label;
        Mode mode;
        std::vector<Running> clients;
        std::vector<Running> ended;  // of those, the ones that end before the launch
        std::vector<Build> published;
        bool starts;
    };
    const Case cases[] = {
        {"started a moment ago", start, {{4321, now - 50ms}}, {}, {kOld}, false},
        {"started 59 seconds ago", start, {{4321, now - 59s}}, {}, {kOld}, false},
        {"one of two started lately",
         start,
         {{1111, now - 2h}, {4321, now - 5s}},
         {},
         {kOld},
         false},
        // The update replaces the client's program under the running client, which still counts.
        {"started a moment ago, then an update",
         start,
         {{4321, now - 5s}},
         {},
         {kNew, kOld},
         false},
        {"started a minute ago", start, {{4321, now - 60s}}, {}, {kOld}, true},
        {"started an hour ago", start, {{4321, now - 1h}}, {}, {kOld}, true},
        {"ended before the launch", start, {{4321, now - 5s}}, {{4321, now - 5s}}, {kOld}, true},
        {"no client running", start, {}, {}, {kOld}, true},
        {"a local install", local, {{4321, now - 5s}}, {}, {kOld}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install_by_default_run(kOld);
        publish(c.published);
        const app::Mode mode =
            c.mode == start
                ? app::Mode(app::DefaultMode{})
                : app::Mode(app::LocalMode{app::Channel::Release, kOld.tag,
                                           (places().updates / "korvane-2021.05.20.zip").native()});

        const auto result = run(mode, [&](FakeEnvironment& environment) {
            environment.clients = c.clients;
            environment.ended = c.ended;
            environment.now = now;
        });

        ASSERT_TRUE(result) << result.error().message();
        const std::vector<std::string> lines = output_lines();
        if (c.starts) {
            EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
            EXPECT_EQ(environment_->notes, "");
            EXPECT_EQ(lines.back(), launch_lines().back());
            EXPECT_EQ(states_.back(), "Launching");
        } else {
            EXPECT_EQ(environment_->started, std::vector<fs::path>{});
            EXPECT_EQ(environment_->notes,
                      "The client that the other run started is still running (process 4321): "
                      "not starting a second one.\n");
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Launching client..."), 0);
            EXPECT_NE(states_.back(), "Launching");
        }
        // Looked at once, before anything changed; an install by command line does not look.
        EXPECT_EQ(environment_->running_asked, c.mode == start
                                                   ? std::vector<fs::path>{client("korvane")}
                                                   : std::vector<fs::path>{});
        EXPECT_TRUE(client_is(c.published.front()));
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

}  // namespace
}  // namespace update_run_test
