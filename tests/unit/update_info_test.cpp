/*
 * Pins down how the install record is read from and written to its text file, and which build tags
 * it can hold. A record is an active channel and tag plus, for each of the two channels, a map
 * from instant to tag. The fixture tests go through save and load on a real file in a temporary
 * folder, while the plain tests feed text to from_text and compare to_text, with no file involved.
 * Two kinds of bad input are kept apart: a file that cannot be read as a record file at all loads
 * as an empty record, but a readable one with a wrong section is an error. The tag tests tie
 * can_record_tag to what really survives this round trip.
 */
#include "logic/config/update_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "record_fixture.hpp"
#include "temp_dir.hpp"

namespace {

using app::Channel;
using logic::DateTime;
using logic::config::Active;
using logic::config::UpdateInfo;

DateTime at(std::string_view text) {
    auto parsed = DateTime::parse_rfc3339(text);
    if (!parsed)
        ADD_FAILURE() << text << ": " << parsed.error().message();
    return *parsed;
}

// The record file in a fresh directory per test.
class RecordFile : public testing::Test {
  protected:
    void write(std::string_view text) { write_file(file_, std::string(text)); }
    std::string contents() const { return read_file(file_); }
    std::expected<UpdateInfo, logic::config::Error> load() { return UpdateInfo::load(file_); }

    // Must stay declared before file_: members are initialised in declaration order, and the path
    // of file_ is built from dir_.
    TempDir dir_;
    std::filesystem::path file_ = dir_ / "update_info";
};

const char* const worked_example = kWorkedExampleRecord;

// Mixes the spellings a time can have: a fraction with an offset, a zero offset and a Z. The first
// release instant, 12:00:00.250+02:00, is 10:00:00.250 in UTC. r102 is both active and in the
// history, since set_active_tag and insert_history are separate steps and neither does the other's
// work.
UpdateInfo worked_example_record() {
    UpdateInfo record;
    record.set_active_tag(Channel::Release, "r102");
    // Inserted out of order: the maps keep the instants in order.
    record.insert_history(Channel::Release, at("2021-06-01T12:00:00.250+02:00"), "r102");
    record.insert_history(Channel::Release, at("2021-05-01T12:00:00+00:00"), "r101");
    record.insert_history(Channel::Debug, at("2021-05-20T08:15:00Z"), "d7");
    return record;
}

// A first start has no record yet, so load succeeds with an empty one. It must not create the file
// either: only save writes.
TEST_F(RecordFile, MissingFileIsAnEmptyRecord) {
    const auto record = load();
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(*record, UpdateInfo{});
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(RecordFile, UnusableFilesCountAsEmptyAndAreLeftAlone) {
    // The middle three hold a well-formed active tag beside the offending note or byte, and the
    // last one a line without an equals sign. An empty result therefore shows that one unreadable
    // spot discards the whole file rather than just its own line.
    const std::string cases[] = {
        "",
        "[active]\ntag=\"release.r5\"\n  ;indented note\n",
        "[active] ;note\ntag=\"release.r5\"\n",
        "[active]\ntag=\"release.r5\xFF\"\n",
        "[active]\ntag=\"release.r5\"\nlonely",
    };
    for (const std::string& text : cases) {
        write(text);
        const auto record = load();
        ASSERT_TRUE(record) << text;
        EXPECT_EQ(*record, UpdateInfo{}) << text;
        // Loading must not rewrite or clear a file it could not use, so its bytes are compared
        // after the load.
        EXPECT_EQ(contents(), text);
    }
    // A path that cannot be read as a file.
    std::filesystem::remove(file_);
    // The regular file has to be removed first, as a directory cannot be created over it. The path
    // then exists but cannot be read, which differs from the missing file above and still gives an
    // empty record.
    std::filesystem::create_directory(file_);
    const auto record = load();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, UpdateInfo{});
}

TEST_F(RecordFile, WorkedExampleSavesByteForByteAndLoadsBack) {
    const UpdateInfo record = worked_example_record();
    ASSERT_TRUE(record.save(file_));
    EXPECT_EQ(contents(), worked_example);

    const auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, record);
    EXPECT_EQ(loaded->active, (Active{"release", "r102"}));
    // Writing the loaded record gives the same bytes again, so repeated loads and saves do not
    // drift.
    EXPECT_EQ(loaded->to_text(), worked_example);
}

TEST_F(RecordFile, NewRecordSavesAsAnEmptyFileAndLoadsBack) {
    // Old content is put there first: a save that skipped writing because the record is empty
    // would leave it behind and fail the next check.
    write("stale text that is longer than what comes next");
    ASSERT_TRUE(UpdateInfo{}.save(file_));
    EXPECT_EQ(contents(), "");
    const auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, UpdateInfo{});
}

TEST_F(RecordFile, SaveTruncatesAnOlderLongerFile) {
    // The new text is 24 bytes long, so a save that wrote over the start without shortening the
    // file would leave 4072 of these behind it.
    write(std::string(4096, 'x'));
    UpdateInfo record;
    record.set_active_tag(Channel::Debug, "d1");
    ASSERT_TRUE(record.save(file_));
    EXPECT_EQ(contents(), "[active]\ntag=\"debug.d1\"\n");
}

// Save does not create parent folders. The caller gets the system's own error text, and the
// missing folder is still missing afterwards.
TEST_F(RecordFile, SaveIntoAMissingDirectoryFailsWithTheSystemError) {
    const std::filesystem::path missing = dir_ / "no-such-root";
    const auto saved = worked_example_record().save(missing / "update_info");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// Only the first dot separates channel from tag: release.2021.06.01 is the channel release and the
// tag 2021.06.01. Splitting at the last dot would give the tag 01.
TEST_F(RecordFile, TagsHoldingDotsSurviveSaveAndLoad) {
    UpdateInfo record;
    record.set_active_tag(Channel::Release, "2021.06.01");
    record.insert_history(Channel::Release, at("2021-06-01T10:00:00Z"), "2021.06.01");
    record.insert_history(Channel::Debug, at("2021-05-01T10:00:00Z"), "1.2.3-rc.1");
    ASSERT_TRUE(record.save(file_));
    // Shows the layout too: the active section, then debug, then release, with a blank line
    // between sections, although the release build was inserted first. A time given with Z is
    // written with +00:00.
    EXPECT_EQ(contents(),
              "[active]\ntag=\"release.2021.06.01\"\n\n"
              "[debug.1.2.3-rc.1]\ncreated_at=\"2021-05-01T10:00:00+00:00\"\n\n"
              "[release.2021.06.01]\ncreated_at=\"2021-06-01T10:00:00+00:00\"\n");
    const auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, record);
    EXPECT_EQ(loaded->active, (Active{"release", "2021.06.01"}));
    EXPECT_EQ(loaded->release.begin()->second, "2021.06.01");
    EXPECT_EQ(loaded->debug.begin()->second, "1.2.3-rc.1");
}

TEST_F(RecordFile, TagWithATabIsEscapedInTheSectionNameAndReadBack) {
    UpdateInfo record;
    record.insert_history(Channel::Release, at("2021-06-01T10:00:00Z"), "a\tb");
    ASSERT_TRUE(record.save(file_));
    // The doubled backslash stands for two characters in the file, a backslash and a t. No active
    // section is written because no active tag was set.
    EXPECT_EQ(contents(), "[release.a\\tb]\ncreated_at=\"2021-06-01T10:00:00+00:00\"\n");
    const auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->release.begin()->second, "a\tb");
}

TEST(UpdateInfoText, ReadsTheActiveBuildByTheFirstDot) {
    struct Case {
        const char* text;
        Active active;
    };
    // Quotes around the value are optional, and either side of the dot may be empty. The channel
    // is kept as plain text, so beta is accepted here although a section for it would be an error.
    // In the last case the second active section replaces the first, and within it the first tag
    // key wins, which leaves release.b.
    const Case cases[] = {
        {"[active]\ntag=\"release.r5\"\n", {"release", "r5"}},
        {"[active]\ntag=release.r5\n", {"release", "r5"}},
        {"[active]\ntag=\"release.1.2.3\"\n", {"release", "1.2.3"}},
        {"[active]\ntag=release.1.2.3\n", {"release", "1.2.3"}},
        {"[active]\ntag=beta.x\n", {"beta", "x"}},
        {"[active]\ntag=.x\n", {"", "x"}},
        {"[active]\ntag=release.\n", {"release", ""}},
        {"[active]\ntag=debug.a\nother=1\n[active]\ntag=release.b\ntag=release.c\n",
         {"release", "b"}},
    };
    for (const Case& c : cases) {
        const auto record = UpdateInfo::from_text(c.text);
        ASSERT_TRUE(record) << c.text << ": " << record.error().message();
        EXPECT_EQ(record->active, c.active) << c.text;
    }
}

TEST(UpdateInfoText, FailsWithTheFirstBadSection) {
    struct Case {
        const char* text;
        const char* message;
        const char* debug;
    };
    // The order of the checks shows in the two beta.r5 cases: without created_at the missing key
    // is reported, and only with it the unknown channel. Channel names are case-sensitive. A good
    // section before the bad one does not help, as the load returns an error and no partial
    // record.
    const Case cases[] = {
        {"[release.r5]\nnote=1\n", "Missing created_at key for update r5 on channel release",
         R"(MissingCreatedAtKey("r5", "release"))"},
        {"[beta.r5]\ncreated_at=2021-06-01T10:00:00Z\n", "Unrecognized update channel beta",
         R"(UnrecognizedChannel("beta"))"},
        {"[beta.r5]\n", "Missing created_at key for update r5 on channel beta",
         R"(MissingCreatedAtKey("r5", "beta"))"},
        {"[.r5]\ncreated_at=2021-06-01T10:00:00Z\n", "Unrecognized update channel ",
         R"(UnrecognizedChannel(""))"},
        {"[Release.r5]\ncreated_at=2021-06-01T10:00:00Z\n", "Unrecognized update channel Release",
         R"(UnrecognizedChannel("Release"))"},
        {"[release.r5]\ncreated_at=\"2021-13-01T00:00:00Z\"\n",
         "Failed to parse created_at DateTime for update r5 on channel release:\n"
         "input is out of range",
         R"(ParseDateTime("r5", "release", ParseError(OutOfRange)))"},
        {"[debug.1.2]\ncreated_at=2021-06-01 10:00:00Z\n",
         "Failed to parse created_at DateTime for update 1.2 on channel debug:\n"
         "input contains invalid characters",
         R"(ParseDateTime("1.2", "debug", ParseError(Invalid)))"},
        {"[release.ok]\ncreated_at=2021-06-01T10:00:00Z\n\n[active]\ntag=release.ok\n\n"
         "[release.r6]\n",
         "Missing created_at key for update r6 on channel release",
         R"(MissingCreatedAtKey("r6", "release"))"},
        {"[active]\nnote=release.r5\n", "Invalid active section", "InvalidActiveSection"},
        {"[active]\ntag=release\n",
         "Invalid active section: the tag value \"release\" is not a channel, \".\" and a tag",
         R"(InvalidActiveTag("release"))"},
        // The first failure ends the load: the later, also bad section is not looked at.
        {"[beta.x]\ncreated_at=2021-06-01T10:00:00Z\n[release.y]\n",
         "Unrecognized update channel beta", R"(UnrecognizedChannel("beta"))"},
    };
    for (const Case& c : cases) {
        const auto record = UpdateInfo::from_text(c.text);
        ASSERT_FALSE(record) << c.text;
        EXPECT_EQ(record.error().message(), c.message) << c.text;
        EXPECT_EQ(record.error().debug_tree().single_line(), c.debug) << c.text;
    }
}

TEST(UpdateInfoText, IgnoresWhatTheRecordDoesNotUse) {
    // Skipped here are a key before any section, a section that is neither active nor a build, and
    // an unknown key. The second created_at would fail to parse if it were read, so success proves
    // that the first one counts.
    const auto record = UpdateInfo::from_text(
        "loose=1\n[notes]\ntext=hello\n[release.r5]\nsize=3\n"
        "created_at=2021-06-01T10:00:00Z\ncreated_at=not a time\n");
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_FALSE(record->active);
    EXPECT_TRUE(record->debug.empty());
    // Stops the test when the map is empty, because the next line dereferences begin().
    ASSERT_EQ(record->release.size(), 1u);
    EXPECT_EQ(record->release.begin()->second, "r5");
}

// 12:00 at +02:00 is 10:00 UTC, so both sections share one map key. The second replaces the value
// but not the key already there, so tag b ends up with the time as section a spelled it.
TEST(UpdateInfoText, SameInstantKeepsTheFirstTimeAndTheLastTag) {
    const auto record = UpdateInfo::from_text(
        "[release.a]\ncreated_at=\"2021-06-01T10:00:00+00:00\"\n\n"
        "[release.b]\ncreated_at=\"2021-06-01T12:00:00+02:00\"\n");
    ASSERT_TRUE(record) << record.error().message();
    ASSERT_EQ(record->release.size(), 1u);
    EXPECT_EQ(record->release.begin()->second, "b");
    EXPECT_EQ(record->to_text(), "[release.b]\ncreated_at=\"2021-06-01T10:00:00+00:00\"\n");
}

// The same rule through insert_history: b takes the place of a and keeps the +00:00 spelling. The
// instant of c is an hour earlier, so it is written first although it was added last.
TEST(UpdateInfoHistory, InsertAtAKnownInstantReplacesOnlyTheTag) {
    UpdateInfo record;
    record.insert_history(Channel::Debug, at("2021-06-01T10:00:00Z"), "a");
    record.insert_history(Channel::Debug, at("2021-06-01T12:00:00+02:00"), "b");
    record.insert_history(Channel::Debug, at("2021-06-01T09:00:00Z"), "c");
    ASSERT_EQ(record.history(Channel::Debug).size(), 2u);
    EXPECT_TRUE(record.history(Channel::Release).empty());
    EXPECT_EQ(record.to_text(),
              "[debug.c]\ncreated_at=\"2021-06-01T09:00:00+00:00\"\n\n"
              "[debug.b]\ncreated_at=\"2021-06-01T10:00:00+00:00\"\n");
}

// A section name holds only channel and tag, so two instants of one tag would need the same
// header. The section keeps the place of its first instant, January, but carries the March time;
// that is why it stands before the February build. The January instant is not in the text.
TEST(UpdateInfoHistory, OneTagAtTwoInstantsIsWrittenOnceWithTheLaterTime) {
    UpdateInfo record;
    record.insert_history(Channel::Release, at("2021-01-01T00:00:00Z"), "same");
    record.insert_history(Channel::Release, at("2021-02-01T00:00:00Z"), "other");
    record.insert_history(Channel::Release, at("2021-03-01T00:00:00Z"), "same");
    EXPECT_EQ(record.to_text(),
              "[release.same]\ncreated_at=\"2021-03-01T00:00:00+00:00\"\n\n"
              "[release.other]\ncreated_at=\"2021-02-01T00:00:00+00:00\"\n");
}

TEST(UpdateInfoTags, CanRecordExactlyTheTagsThatComeBackFromTheFile) {
    struct Case {
        const char* label;
        // A std::string rather than a C string, because one case holds a NUL. The byte cases are
        // joined from pieces because a hex escape in a literal would swallow the 5 that follows
        // it.
        std::string tag;
        bool recordable;
    };
    // Refusals come from four causes: whitespace at the end, a closing bracket, a double quote and
    // bytes that are not UTF-8. Escaping does not rescue a trailing tab, since trimming comes
    // after unescaping. A leading blank survives because the channel and its dot stand before it.
    // The last two cases make sure that a long tag is checked to its end.
    const Case cases[] = {
        {"plain", "r102", true},
        {"dotted", "2021.06.01", true},
        {"dotted with a dash", "1.2.3-rc.1", true},
        {"inner spaces", "build 7 final", true},
        {"a leading blank stays inside the name", " r5", true},
        {"a trailing blank is trimmed", "r5 ", false},
        {"a trailing tab is trimmed after unescaping", "r5\t", false},
        {"a trailing line feed is trimmed after unescaping", "r5\n", false},
        {"a trailing no-break space is trimmed", "r5\u00a0", false},
        {"only blanks", "   ", false},
        {"closing bracket ends the section name", "r]5", false},
        {"closing bracket at the end", "r5]", false},
        {"opening bracket", "r[5", true},
        {"double quote ends the active value", "r\"5", false},
        {"single quote", "r'5", true},
        {"equals sign", "r=5", true},
        {"colon", "r:5", true},
        {"semicolon", "r;5", true},
        {"semicolon first", ";r5", true},
        {"hash", "r#5", true},
        {"inner line feed, escaped", "r\n5", true},
        {"inner carriage return, escaped", "r\r5", true},
        {"inner tab, escaped", "r\t5", true},
        {"backslash, escaped", "r\\5", true},
        {"backslash at the end", "r5\\", true},
        {"NUL, escaped", std::string("r") + '\0' + "5", true},
        {"escape character", std::string("r") + '\x1b' + "5", true},
        {"delete character", std::string("r") + '\x7f' + "5", true},
        {"non-ASCII UTF-8", "r\u00e9\u7248", true},
        {"not UTF-8", std::string("r") + '\xff' + "5", false},
        {"a lone continuation byte", "r\x80", false},
        {"empty", "", true},
        {"very long", std::string(100000, 'x'), true},
        {"very long with a bracket at the end", std::string(100000, 'x') + "]", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpdateInfo::can_record_tag(c.tag), c.recordable) << c.label;
}

TEST(UpdateInfoTags, ARefusedTagWouldComeBackAsAnotherBuildOrBreakTheNextLoad) {
    // Why the refusal matters: the record the program would write.
    UpdateInfo quoted;
    // set_active_tag takes the tag without checking it, so callers have to ask can_record_tag
    // first.
    quoted.set_active_tag(Channel::Release, "r\"5");
    const auto quoted_back = UpdateInfo::from_text(quoted.to_text());
    ASSERT_TRUE(quoted_back) << quoted_back.error().message();
    // The written value is "release.r"5" with its outer quotes. The inner quote closes the value
    // after release.r and the remaining 5" is appended, so the load succeeds but names another
    // tag.
    EXPECT_EQ(quoted_back->active, (Active{"release", "r5\""}));

    UpdateInfo bracketed;
    bracketed.set_active_tag(Channel::Release, "a]");
    // The header becomes [release.a]] and its name ends at the first bracket, giving the tag a.
    // Its created_at is then not found, so the whole load fails and the history cannot be read
    // either.
    bracketed.insert_history(Channel::Release, at("2021-06-01T10:00:00Z"), "a]");
    const auto bracketed_back = UpdateInfo::from_text(bracketed.to_text());
    ASSERT_FALSE(bracketed_back);
    EXPECT_EQ(bracketed_back.error().message(),
              "Missing created_at key for update a on channel release");
}

// Channel and tag change together. d8 becomes active without a history entry: debug still holds
// only d7, and r102 stays in the release history.
TEST(UpdateInfoActive, SetActiveTagReplacesThePairAndLeavesTheMaps) {
    UpdateInfo record = worked_example_record();
    record.set_active_tag(Channel::Debug, "d8");
    EXPECT_EQ(record.active, (Active{"debug", "d8"}));
    EXPECT_EQ(record.release.size(), 2u);
    EXPECT_EQ(record.debug.size(), 1u);
}

}  // namespace
