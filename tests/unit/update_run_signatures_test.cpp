// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The update run of a build with the publisher's keys: the signature beside the package, fetched
// and checked before it, the package hashed as it streams and verified before anything changes,
// and the kept package trusted only while its kept signature verifies it. Signed with the real
// minisign tool and the test keys; the run trusts release-2021 and release-2024.

#include "eventually.hpp"
#include "logic/signature/signature_url.hpp"
#include "minisign_fixture.hpp"
#include "update_run_fixture.hpp"

namespace update_run_test {
namespace {

using logic::signature::signature_url;
namespace signature = logic::signature;

std::string signature_of(const Build& build) {
    return signature_url(build.url());
}

class SignedRunTest : public UpdateRunTest {
  public:
    // The package of `build` signed with the test key `key`, with `comment` as its trusted
    // comment ("tag:TAG" of the build when empty), as minisign writes the signature file.
    std::string sign(const Build& build, const std::string& key = "release-2021",
                     std::string comment = "",
                     minisign_fixture::Form form = minisign_fixture::Form::Hashed) {
        return sign_bytes(build.package(), key, comment.empty() ? "tag:" + build.tag : comment,
                          form);
    }
    std::string sign_bytes(const std::string& package, const std::string& key,
                           const std::string& comment,
                           minisign_fixture::Form form = minisign_fixture::Form::Hashed) {
        const fs::path file = signing_.path() / ("package-" + std::to_string(++signed_) + ".zip");
        write_file(file, package);
        return minisign_fixture::sign(file, key, comment, file.native() + ".minisig", form);
    }

    // The builds published with a signature beside each package.
    void publish_signed(const std::vector<Build>& builds, const std::string& key = "release-2021") {
        publish(builds);
        for (const Build& build : builds)
            transport_bodies_[signature_of(build)] = sign(build, key);
    }

    // A run of the build that trusts the two release keys.
    std::expected<void, Error> run_signed(
        const app::Mode& mode, const std::function<void(FakeEnvironment&)>& prepare = {}) {
        return run(mode, [&](FakeEnvironment& environment) {
            environment.keys = {minisign_fixture::public_key("release-2021"),
                                minisign_fixture::public_key("release-2024")};
            if (prepare)
                prepare(environment);
        });
    }

    void install_signed(const Build& build) {
        publish_signed({build});
        const auto installed = run_signed(app::DefaultMode{});
        ASSERT_TRUE(installed) << installed.error().message();
        ASSERT_TRUE(client_is(build));
    }

    // Every file of the updates folder with its bytes.
    std::map<std::string, std::string> updates_folder() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : names_in(places().updates))
            files[name] = read_file(places().updates / name);
        return files;
    }

    fs::path kept(const Build& build, const std::string& suffix = "") const {
        return places().updates / ("korvane-" + build.tag + ".zip" + suffix);
    }

    static std::string outcome(const std::expected<void, Error>& result) {
        return result ? "installed" : result.error().debug_tree().single_line();
    }
    static std::string refusal(const std::string& package, signature::Error error) {
        return Error(Error::VerifyPackage{package, std::move(error)}).debug_tree().single_line();
    }

    const std::vector<std::string>& requests() const { return environment_->transport().requests; }

    // The output's lines, the data folder named DATA.
    std::vector<std::string> output_in_any_folder() const {
        std::vector<std::string> lines = output_lines();
        for (std::string& line : lines) {
            if (const std::size_t at = line.find(data().native()); at != std::string::npos)
                line.replace(at, data().native().size(), "DATA");
        }
        return lines;
    }

    std::map<std::string, long> statuses_;  // the error pages of the next run's server

  private:
    TempDir signing_;
    int signed_ = 0;
};

// A signed package installs as an unsigned build installs one, with the same states, output and
// files, after a request for its signature; the signature stays beside the kept package. Either
// key of a publisher rotating its key is accepted.
TEST_F(SignedRunTest, ASignedPackageInstallsAfterItsSignatureIsChecked) {
    publish({kNew});
    ASSERT_TRUE(run(app::DefaultMode{}));
    const std::vector<std::string> unsigned_states = states_;
    const std::vector<std::string> unsigned_output = output_in_any_folder();

    for (const std::string key : {"release-2021", "release-2024"}) {
        SCOPED_TRACE(key);
        fresh_data();
        publish_signed({kNew}, key);

        const auto result = run_signed(app::DefaultMode{});

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(client_is(kNew));
        EXPECT_EQ(requests(), (std::vector<std::string>{logic::http::release_service_url(),
                                                        signature_of(kNew), kNew.url()}));
        EXPECT_EQ(states_, unsigned_states);
        EXPECT_EQ(output_in_any_folder(), unsigned_output);
        EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
        EXPECT_EQ(updates_folder(),
                  (std::map<std::string, std::string>{
                      {"korvane-2021.06.01.zip", kNew.package()},
                      {"korvane-2021.06.01.zip.minisig", transport_bodies_[signature_of(kNew)]},
                      {"korvane-2021.06.01.zip.resume", kNew.url() + "\n\"v1\"\n"}}));
    }
}

// A package that is not the publisher's, or whose signature is missing or unusable, is refused
// with the reason, and nothing changes: not the client folder, not the record, not the updates
// folder (the bytes of a package that did not verify are not kept). Only a package whose own
// bytes are wrong is downloaded: every other refusal comes from the signature alone. The
// installed build still starts at the next run.
TEST_F(SignedRunTest, APackageThatDoesNotVerifyChangesNothing) {
    const std::string at = signature_of(kNew);
    const struct {
        const char* label;
        std::function<void(SignedRunTest&)> serve;
        signature::Error error;
        bool downloaded;
    } cases[] = {
        {"a package changed after signing",
         [](SignedRunTest& t) { t.transport_bodies_[kNew.url()][1000] ^= 0x01; },
         signature::Error::Mismatch{}, true},
        {"a key the build does not know",
         [&](SignedRunTest& t) { t.transport_bodies_[at] = t.sign(kNew, "stranger"); },
         signature::Error::UnknownKey{minisign_fixture::public_key("stranger").id}, false},
        {"another build's signature",
         [&](SignedRunTest& t) { t.transport_bodies_[at] = t.sign(kOld); },
         signature::Error::OtherBuild{kNew.tag, kOld.tag}, false},
        {"another build's tag over this package",
         [&](SignedRunTest& t) {
             t.transport_bodies_[at] = t.sign(kNew, "release-2024", "tag:r0");
         },
         signature::Error::OtherBuild{kNew.tag, "r0"}, false},
        {"a trusted comment changed after signing",
         [&](SignedRunTest& t) {
             std::string& text = t.transport_bodies_[at];
             const std::size_t tag = text.find("tag:" + kNew.tag);
             ASSERT_NE(tag, std::string::npos);
             text.insert(tag, "tag:r0 ");
         },
         signature::Error::CommentMismatch{}, false},
        {"a legacy signature",
         [&](SignedRunTest& t) {
             t.transport_bodies_[at] =
                 t.sign(kNew, "release-2021", "", minisign_fixture::Form::Legacy);
         },
         signature::Error::Legacy{}, false},
        {"no signature: an error page",
         [&](SignedRunTest& t) {
             t.transport_bodies_[at] = "<html><body>404 Not Found</body></html>";
             t.statuses_[at] = 404;
         },
         signature::Error::NoSignature{at}, false},
        {"a megabyte of noise",
         [&](SignedRunTest& t) { t.transport_bodies_[at] = random_bytes(1 << 20); },
         signature::Error::TooLarge{4096}, false},
        {"a text that is not a signature",
         [&](SignedRunTest& t) { t.transport_bodies_[at] = "untrusted comment: x\nhello\n"; },
         signature::Error::Malformed{signature::Error::Defect::SignatureLine}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        statuses_.clear();
        install_signed(kOld);
        publish_signed({kOld, kNew});
        c.serve(*this);
        const std::optional<std::string> record_before = record_text();
        const auto updates_before = updates_folder();

        const auto result = run_signed(app::DefaultMode{}, [&](FakeEnvironment& environment) {
            environment.transport().statuses = statuses_;
        });

        EXPECT_EQ(outcome(result), refusal(kNew.url(), c.error));
        if (!result) {
            EXPECT_EQ(result.error().message(),
                      "Failed to verify package " + kNew.url() + ":\n" + c.error.message());
        }
        std::vector<std::string> asked = {logic::http::release_service_url(), at};
        if (c.downloaded)
            asked.push_back(kNew.url());
        EXPECT_EQ(requests(), asked);
        EXPECT_TRUE(client_is(kOld));
        EXPECT_EQ(record_text(), record_before);
        EXPECT_EQ(updates_folder(), updates_before);
        EXPECT_TRUE(environment_->started.empty());

        // The publisher takes the build back: the installed one starts as it is.
        publish_signed({kOld});
        const auto next = run_signed(app::DefaultMode{});
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(states_, (std::vector<std::string>{"CheckingUpdates", "Launching"}));
        EXPECT_EQ(environment_->started, std::vector<fs::path>{client("korvane")});
    }
}

// A download cut off is taken up where it stopped by the next run: the bytes of the part file are
// hashed first, and the package verifies. Bytes of the part file that were changed on the disk
// meanwhile make it fail to verify: they are not kept, and the run after that fetches it whole.
// A server that no longer continues the part file starts the download and its hash over. (The
// installed build keeps no package here, so that the package is downloaded, not assembled.)
TEST_F(SignedRunTest, AResumedDownloadHashesThePartFileFirst) {
    const std::size_t half = kNew.package().size() / 2;
    const struct {
        const char* label;
        std::function<void(SignedRunTest&)> between;
        std::string etag;  // of the second run's server
        std::string second;
        std::vector<std::string> ranges;  // of the second run
    } cases[] = {
        {"continued", [](SignedRunTest&) {}, "\"v1\"", "installed", {"", "", std::to_string(half)}},
        {"started over",
         [](SignedRunTest&) {},
         "\"v2\"",
         "installed",
         {"", "", std::to_string(half)}},
        {"part file changed on the disk",
         [&](SignedRunTest& t) {
             std::string bytes = read_file(t.kept(kNew, ".part"));
             bytes[100] ^= 0x01;
             write_file(t.kept(kNew, ".part"), bytes);
         },
         "\"v1\"",
         refusal(kNew.url(), signature::Error::Mismatch{}),
         {"", "", std::to_string(half)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install_signed(kOld);
        fs::remove(kept(kOld));
        publish_signed({kOld, kNew});
        const auto cut = run_signed(app::DefaultMode{}, [&](FakeEnvironment& environment) {
            environment.transport().cut_after[kNew.url()] = half;
        });
        ASSERT_FALSE(cut);
        ASSERT_EQ(fs::file_size(kept(kNew, ".part")), half);
        c.between(*this);

        const auto second = run_signed(app::DefaultMode{}, [&](FakeEnvironment& environment) {
            environment.transport().etag = c.etag;
        });

        EXPECT_EQ(outcome(second), c.second);
        EXPECT_EQ(environment_->transport().ranges, c.ranges);
        EXPECT_FALSE(fs::exists(kept(kNew, ".part")));
        EXPECT_FALSE(fs::exists(kept(kNew, ".part.resume")));
        if (second) {
            EXPECT_TRUE(client_is(kNew));
            EXPECT_EQ(read_file(kept(kNew)), kNew.package());
            continue;
        }
        EXPECT_TRUE(client_is(kOld));
        const auto third = run_signed(app::DefaultMode{});
        ASSERT_TRUE(third) << third.error().message();
        EXPECT_EQ(environment_->transport().ranges, (std::vector<std::string>{"", "", ""}));
        EXPECT_TRUE(client_is(kNew));
    }
}

// A kept package is asked after (and reused on a 304) only while its kept signature verifies it
// and the signature served now does too. Without a kept signature, or with another build's zip
// in its place, it goes and the package is fetched whole, without a condition; a package the
// publisher signed anew for the build is fetched whole as well.
TEST_F(SignedRunTest, AKeptPackageIsReusedOnlyWhileItVerifies) {
    const struct {
        const char* label;
        std::function<void(SignedRunTest&)> change;
        std::string condition;
        const Build& installed;
    } cases[] = {
        {"still the one verified", [](SignedRunTest&) {}, "\"v1\"", kNew},
        {"its signature gone", [](SignedRunTest& t) { fs::remove(t.kept(kNew, ".minisig")); }, "",
         kNew},
        {"another build's zip in its place",
         [](SignedRunTest& t) { write_file(t.kept(kNew), kOld.package()); }, "", kNew},
        {"its signature made for other bytes",
         [&](SignedRunTest& t) {
             write_file(t.kept(kNew, ".minisig"),
                        t.sign_bytes(kOld.package(), "release-2021", "tag:" + kNew.tag));
         },
         "", kNew},
        {"the build published anew, other bytes signed by the publisher",
         [&](SignedRunTest& t) {
             t.transport_bodies_[kNew.url()] = kOld.package();
             t.transport_bodies_[signature_of(kNew)] =
                 t.sign_bytes(kOld.package(), "release-2024", "tag:" + kNew.tag);
         },
         "", kOld},
    };
    const app::RemoteMode reinstall{app::Channel::Release, kNew.tag, kNew.created_at, kNew.url()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install_signed(kNew);
        c.change(*this);

        const auto result = run_signed(reinstall);

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(environment_->transport().conditions,
                  (std::vector<std::string>{"", c.condition}));
        EXPECT_EQ(environment_->transport().body_bytes_sent[kNew.url()],
                  c.condition.empty() ? c.installed.package().size() : 0u);
        EXPECT_TRUE(client_is(c.installed));
        EXPECT_EQ(read_file(kept(kNew)), c.installed.package());
        EXPECT_EQ(read_file(kept(kNew, ".minisig")), transport_bodies_[signature_of(kNew)]);
    }
}

// Before a kept package repairs the client folder, its kept signature is checked again: a package
// that it no longer verifies (swapped for another build's zip, say) never lays out a file. It is
// removed with its signature, the record stops naming the build, and the next start installs the
// build anew. One that still verifies repairs as in any build.
TEST_F(SignedRunTest, AKeptPackageThatNoLongerVerifiesNeverRepairsTheClient) {
    const struct {
        const char* label;
        std::function<void(SignedRunTest&)> change;
        std::function<signature::Error(SignedRunTest&)> error;
    } cases[] = {
        {"swapped for another build's zip",
         [](SignedRunTest& t) { write_file(t.kept(kNew), kOld.package()); },
         [](SignedRunTest&) { return signature::Error::Mismatch{}; }},
        {"its signature gone", [](SignedRunTest& t) { fs::remove(t.kept(kNew, ".minisig")); },
         [](SignedRunTest& t) {
             return signature::Error::Read{t.kept(kNew, ".minisig"),
                                           logic::IoError::from_errno(ENOENT)};
         }},
        {"another build's signature beside it",
         [](SignedRunTest& t) { write_file(t.kept(kNew, ".minisig"), t.sign(kOld)); },
         [](SignedRunTest&) {
             return signature::Error::OtherBuild{kNew.tag, kOld.tag};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_data();
        install_signed(kNew);
        c.change(*this);
        fs::remove(client("data/version.txt"));

        const auto result = run_signed(app::DefaultMode{});

        EXPECT_EQ(outcome(result), refusal(kept(kNew).native(), c.error(*this)));
        EXPECT_FALSE(fs::exists(client("data/version.txt")));
        EXPECT_EQ(read_file(client("data/level.bin")), kNew.files()[5].second);
        EXPECT_EQ(record_text(),
                  "[release.2021.06.01]\ncreated_at=\"2021-06-01T12:00:00+02:00\"\n");
        EXPECT_TRUE(names_in(places().updates).empty());
        EXPECT_TRUE(environment_->started.empty());
        EXPECT_EQ(requests(), std::vector<std::string>{logic::http::release_service_url()});

        const auto again = run_signed(app::DefaultMode{});
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(requests(), (std::vector<std::string>{logic::http::release_service_url(),
                                                        signature_of(kNew), kNew.url()}));
        EXPECT_TRUE(client_is(kNew));
    }

    fresh_data();
    install_signed(kNew);
    fs::remove(client("data/version.txt"));
    const auto repaired = run_signed(app::DefaultMode{});
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_TRUE(client_is(kNew));
    EXPECT_EQ(requests(), std::vector<std::string>{logic::http::release_service_url()});
}

// The package that repairs is the one that verified: the kept signature is checked against the
// file the check opened, so a package put back in its place meanwhile (after the check opened
// another build's zip there) cannot let the other build's files be laid out.
TEST_F(SignedRunTest, TheKeptPackageIsVerifiedFromTheFileThatRepairs) {
    install_signed(kNew);
    const std::string genuine = read_file(kept(kNew));
    write_file(kept(kNew), kOld.package());
    fs::remove(client("data/version.txt"));

    bool swapped = false;
    const auto result = run_signed(app::DefaultMode{}, [&](FakeEnvironment& environment) {
        environment.transport().before_answer = [&](const std::string& url) {
            if (url != logic::http::release_service_url())
                return;
            // Once the check has opened the other build's zip and looked at the folder.
            if (test_support::eventually(
                    [&] { return environment.faulty_files().statuses_asked() > 0; })) {
                write_file(places().updates / "genuine", genuine);
                fs::rename(places().updates / "genuine", kept(kNew));
                swapped = true;
            }
        };
    });

    ASSERT_TRUE(swapped);
    EXPECT_EQ(outcome(result), refusal(kept(kNew).native(), signature::Error::Mismatch{}));
    EXPECT_FALSE(fs::exists(client("data/version.txt")));
    EXPECT_EQ(read_file(client("data/level.bin")), kNew.files()[5].second);
    EXPECT_TRUE(environment_->started.empty());
}

// A --remote URL with a query: the signature is asked for beside the package, the query after it.
// A local install is not verified: the player names the file.
TEST_F(SignedRunTest, ARemoteUrlKeepsItsQueryAndALocalInstallIsNotVerified) {
    const std::string url = "http://cdn.example/r7/korvane-linux.zip?token=abc";
    transport_bodies_[url] = kNew.package();
    transport_bodies_["http://cdn.example/r7/korvane-linux.zip.minisig?token=abc"] = sign(kNew);

    const auto remote =
        run_signed(app::RemoteMode{app::Channel::Release, kNew.tag, kNew.created_at, url});

    ASSERT_TRUE(remote) << remote.error().message();
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "http://cdn.example/r7/korvane-linux.zip.minisig?token=abc", url}));
    EXPECT_TRUE(client_is(kNew));

    const fs::path file = data() / "unsigned.zip";
    write_file(file, kOld.package());
    const auto local = run_signed(app::LocalMode{app::Channel::Release, kOld.tag, file.native()});
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(client_is(kOld));
}

}  // namespace
}  // namespace update_run_test
