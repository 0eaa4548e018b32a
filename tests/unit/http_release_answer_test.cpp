// The one-pass reading of a release service answer against a plain walk over the whole parsed
// tree, the way the answer's checks read: both must give the same result or failure for any text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "logic/http/json.hpp"
#include "logic/http/release_answer.hpp"

namespace {

namespace json = logic::http::json;
using logic::DateTime;
using logic::http::Error;
using logic::http::LatestBuild;

// The checks as a walk over the tree: every element in order, then the latest instant.
std::expected<LatestBuild, Error> walk_tree(const json::Value& document) {
    if (document.as_object() == nullptr)
        return std::unexpected(Error::UnexpectedBodyType{});
    const json::Value* data = document.find("data");
    if (data == nullptr)
        return std::unexpected(Error::NoDataKey{});
    const json::Array* versions = data->as_array();
    if (versions == nullptr)
        return std::unexpected(Error::UnexpectedDataType{});
    std::map<DateTime, std::string> builds;
    for (const json::Value& version : *versions) {
        if (version.as_object() == nullptr)
            return std::unexpected(Error::UnexpectedVersionType{});
        const json::Value* created_at = version.find("created_at");
        if (created_at == nullptr)
            return std::unexpected(Error::MissingCreatedAtKey{});
        if (created_at->as_string() == nullptr)
            return std::unexpected(Error::UnexpectedCreatedAtType{});
        auto time = DateTime::parse_rfc3339(*created_at->as_string());
        if (!time)
            return std::unexpected(Error::ParseDateTime{time.error()});
        const json::Value* tag = version.find("tag");
        if (tag == nullptr)
            return std::unexpected(Error::MissingTagKey{});
        if (tag->as_string() == nullptr)
            return std::unexpected(Error::UnexpectedTagType{});
        builds.insert_or_assign(*time, *tag->as_string());
    }
    if (builds.empty())
        return std::unexpected(Error::EmptyVersionList{});
    return LatestBuild{builds.rbegin()->first, builds.rbegin()->second};
}

std::string outcome(const std::expected<LatestBuild, Error>& result) {
    if (!result)
        return result.error().debug_tree().single_line() + " / " + result.error().message();
    return result->tag + " @ " + result->created_at.to_rfc3339();
}

std::string by_tree(const std::string& text) {
    auto document = json::parse(text);
    if (!document)
        return outcome(std::unexpected(Error::ParseJson{document.error()}));
    return outcome(walk_tree(*document));
}

std::string in_one_pass(const std::string& text) {
    return outcome(logic::http::newest_build(text));
}

// Random answers made of the pieces that matter: "data" members (also spelt with an escape, and
// repeated), elements with and without good keys, equal instants with other offsets, values of
// every kind, nesting, and now and then a syntax error.
class AnswerMaker {
  public:
    explicit AnswerMaker(unsigned seed) : random_(seed) {}

    std::string answer() {
        std::string text = pick(10) == 0 ? value(0) : object(0, kTopKeys);
        if (pick(8) == 0) {  // break it somewhere
            const std::size_t at = pick(text.size() + 1);
            const char* junk[] = {",", "]", "}", "\"", "{", "x", ":"};
            if (pick(2) == 0 && !text.empty())
                text.erase(std::min(at, text.size() - 1), 1);
            else
                text.insert(at, junk[pick(7)]);
        }
        return text;
    }

  private:
    static constexpr const char* kTopKeys[] = {"\"data\"", "\"d\\u0061ta\"", "\"x\"", "\"data\""};
    static constexpr const char* kElementKeys[] = {
        "\"created_at\"", "\"tag\"", "\"created_at\"", "\"tag\"", "\"t\\u0061g\"", "\"notes\""};

    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    // Two of them the same instant; one not a date-time.
    std::string date() {
        const char* dates[] = {"\"2021-06-01T10:00:00Z\"",      "\"2021-06-01T12:00:00+02:00\"",
                               "\"2021-06-02T09:00:00+02:00\"", "\"2021-06-01\"",
                               "\"2021-05-20T08:15:00Z\"",      "\"2021-06-02T07:00:00Z\"",
                               "\"2020-01-01T00:00:00-05:00\"", "\"2021-06-01T10:00:00.5Z\""};
        return dates[pick(8)];
    }

    // Values this deep are scalars.
    static constexpr int kDeepest = 4;

    std::string value(int depth) {
        const char* scalars[] = {"1", "-2.5e3", "true", "null", "\"a\"", "\"\\u00e9\"", "\"b\""};
        switch (pick(depth >= kDeepest ? 2 : 5)) {
            case 0:
                return date();
            case 1:
                return scalars[pick(7)];
            case 2:
                return array(depth, pick(3) == 0);
            case 3:
                return object(depth, kElementKeys);
            default:
                return object(depth, kTopKeys);
        }
    }

    std::string array(int depth, bool of_elements) {
        std::string text = "[";
        const std::size_t count = pick(5);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                text += ", ";
            text += of_elements && pick(12) != 0 ? element(depth + 1) : value(depth + 1);
        }
        return text + "]";
    }

    // An element of a list of builds: mostly one with both keys, in either order, with other
    // members beside them; else an object of any of the keys.
    std::string element(int depth) {
        if (pick(10) == 0)
            return object(depth, kElementKeys);
        const std::string created_at =
            "\"created_at\": " + (pick(20) == 0 ? value(kDeepest) : date());
        const char* tags[] = {"\"a\"", "\"b\"", "\"\\u00e9\""};
        const std::string tag = std::string("\"tag\": ") + (pick(20) == 0 ? "7" : tags[pick(3)]);
        std::string members = pick(2) == 0 ? created_at + ", " + tag : tag + ", " + created_at;
        if (pick(3) == 0)
            members += ", \"notes\": " + value(depth + 1);
        return "{" + members + "}";
    }

    template <std::size_t N>
    std::string object(int depth, const char* const (&keys)[N]) {
        std::string text = "{";
        const std::size_t count = pick(5);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                text += ", ";
            const std::string key = keys[pick(N)];
            text += key + ": ";
            if (key.find("d") == 1 && pick(4) != 0)
                text += array(depth + 1, true);  // a "data" member, mostly a list of builds
            else
                text += value(depth + 1);
        }
        return text + "}";
    }

    std::mt19937 random_;
};

TEST(ReleaseAnswer, OnePassGivesWhatAWalkOverTheWholeTreeGives) {
    AnswerMaker maker(20210601);
    int builds = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = maker.answer();
        const std::string expected = by_tree(text);
        ASSERT_EQ(in_one_pass(text), expected) << text;
        builds += expected.find(" @ ") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(builds, 500) << "too few answers name a build: the maker tries too little";
}

TEST(ReleaseAnswer, RefusesEveryCorpusDocumentAsTheTreeReaderDoes) {
    const std::filesystem::path dir =
        std::filesystem::path(KORVANE_CORPORA_DIR) / "json/JSONTestSuite/test_parsing";
    int documents = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_EQ(in_one_pass(text.str()), by_tree(text.str())) << entry.path().filename();
        ++documents;
    }
    EXPECT_GT(documents, 300);
}

TEST(ReleaseAnswer, ALongAnswerOfTinyValuesIsReadToItsEnd) {
    // 16 MiB of small values after one good build: the verdict comes from the whole answer.
    const std::string good = R"({"created_at": "2021-06-01T10:00:00Z", "tag": "a"})";
    std::string text = R"({"data": [)" + good;
    while (text.size() < (16u << 20))
        text += ",[],{},0";
    EXPECT_EQ(in_one_pass(text + "]}"), "UnexpectedVersionType / Unexpected version type");
    std::string builds = R"({"data": [)" + good;
    while (builds.size() < (16u << 20))
        builds += "," + good;
    builds += R"(, {"created_at": "2021-06-01T12:00:00+02:00", "tag": "last"}]})";
    EXPECT_EQ(in_one_pass(builds), "last @ 2021-06-01T10:00:00+00:00");
    EXPECT_EQ(in_one_pass(builds.substr(0, builds.size() - 1)),
              "ParseJson(Syntax(EofWhileParsingObject, line: 1, column: " +
                  std::to_string(builds.size() - 1) +
                  ")) / Failed to parse JSON:\nEOF while parsing an object at line 1 column " +
                  std::to_string(builds.size() - 1));
}

}  // namespace
