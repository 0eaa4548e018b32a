#include "logic/run/error_dialog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Runs a test with DISPLAY, XDG_CURRENT_DESKTOP and PATH set to a folder of fake dialog programs
// that record their arguments, one per line, in "NAME.args".
class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"PATH", "DISPLAY", "XDG_CURRENT_DESKTOP"}) {
            const char* value = std::getenv(name);
            // Copied into a string at once, as a later setenv may invalidate the pointer from
            // getenv. An unset variable is kept as nullopt, apart from an empty one, so that
            // TearDown can unset it again.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("PATH", (bin_.path().native() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("DISPLAY", ":99", 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // The script records its arguments before it runs `tail`, so they are on disk even when `tail`
    // kills it. Each start overwrites the record, and an argument with a newline in it takes up
    // several lines.
    void install(const std::string& name, const std::string& tail = "exit 1") {
        const fs::path program = bin_ / name;
        write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                (bin_ / (name + ".args")).native() + "\"\n" + tail + "\n");
        ::chmod(program.c_str(), 0755);
    }
    std::string args_of(const std::string& name) { return read_file(bin_ / (name + ".args")); }

    TempDir bin_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DialogTest, ChoosesTheProgramByDesktopAndWhatIsInstalled) {
    struct Case {
        const char* label;
        bool zenity;
        bool kdialog;
        // For both variables nullptr means unset; an empty DISPLAY is set but must count as no
        // display.
        const char* desktop;
        const char* display;
        std::optional<logic::DialogProgram> expected;
    };
    using logic::DialogProgram;
    const Case cases[] = {
        {"KDE with both", true, true, "KDE", ":0", DialogProgram::Kdialog},
        {"GNOME with both", true, true, "GNOME", ":0", DialogProgram::Zenity},
        {"KDE:plasma is not KDE", true, true, "KDE:plasma", ":0", DialogProgram::Zenity},
        {"no desktop with both", true, true, nullptr, ":0", DialogProgram::Zenity},
        {"only kdialog", false, true, "GNOME", ":0", DialogProgram::Kdialog},
        {"only zenity on KDE", true, false, "KDE", ":0", DialogProgram::Zenity},
        {"neither", false, false, "KDE", ":0", std::nullopt},
        {"empty DISPLAY", true, true, "KDE", "", std::nullopt},
        {"no DISPLAY", true, true, "KDE", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // The rows share one folder, so the fakes of the row before must go first; removing a
        // missing file is no error.
        fs::remove(bin_ / "zenity");
        fs::remove(bin_ / "kdialog");
        if (c.zenity)
            install("zenity");
        if (c.kdialog)
            install("kdialog");
        if (c.desktop) {
            ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        } else {
            ::unsetenv("XDG_CURRENT_DESKTOP");
        }
        if (c.display) {
            ::setenv("DISPLAY", c.display, 1);
        } else {
            ::unsetenv("DISPLAY");
        }
        // Both real programs may exist on this machine's /usr/bin; keep only the fakes.
        ::setenv("PATH", bin_.path().c_str(), 1);
        EXPECT_EQ(logic::choose_dialog_program(), c.expected) << c.label;
    }
}

TEST_F(DialogTest, ZenityGetsTheEscapedTextAndAnyExitStatusCountsAsShown) {
    install("zenity", "exit 5");  // closed with the window's button
    const logic::Error error =
        logic::Error::ReadZip{"/tmp/a&b<1>.zip", logic::IoError::from_errno(2)};
    logic::show_error_dialog(error);  // returns: shown
    // The text is a single argument: its own newline splits it over two lines of the record.
    EXPECT_EQ(args_of("zenity"),
              "--width=400\n--error\n--title\nKorvane Updater\n--text\n"
              "Failed to read zip /tmp/a&amp;b&lt;1&gt;.zip:\n"
              "No such file or directory (os error 2)\n");
}

TEST_F(DialogTest, KdialogGetsItsOwnArgumentOrder) {
    install("kdialog", "exit 0");
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    ASSERT_TRUE(logic::show_dialog("Korvane Updater", "it's \"quoted\"").has_value());
    EXPECT_EQ(args_of("kdialog"),
              "--msgbox\nit&apos;s &quot;quoted&quot;\n--title\nKorvane Updater\n"
              "--icon=dialog-error\n");
}

TEST_F(DialogTest, FailuresToShowTheDialog) {
    ::unsetenv("DISPLAY");
    // The program is there, so the missing DISPLAY alone must lead to the error.
    install("zenity");
    auto shown = logic::show_dialog("t", "x");
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().debug_tree().single_line(), "NoDialogProgram");

    ::setenv("DISPLAY", ":0", 1);
    // The script kills its own shell: death by a signal is a failure, unlike the exit status 5
    // above.
    install("zenity", "kill -9 $$");
    shown = logic::show_dialog("t", "x");
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().debug_tree().single_line(), "KilledBySignal(9)");
}

TEST(EscapeMarkup, AmpersandFirstThenTheOthers) {
    // Were the ampersand replaced last, those brought in by the other replacements would be
    // escaped a second time. Text that already looks escaped is not spared.
    EXPECT_EQ(logic::escape_markup("&lt; <a href='x'>\"&\"</a>\nnext"),
              "&amp;lt; &lt;a href=&apos;x&apos;&gt;&quot;&amp;&quot;&lt;/a&gt;\nnext");
}

TEST(ErrorDialogDeathTest, NoDialogReportsBothFailuresAndEndsTheProcess) {
    ::unsetenv("DISPLAY");
    const logic::Error error =
        logic::Error::Unzip{logic::unzip::Error::ChecksumMismatch{"bin/korvane"}};
    // The call runs in a child process, whose exit status and stderr are checked; the expected
    // text is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(logic::show_error_dialog(error), testing::ExitedWithCode(101),
                "^Failed to show error dialog:\nNoDialogProgram\nOriginal error:\nUnzip\\(\n"
                "    ChecksumMismatch\\(\n        \"bin/korvane\",\n    \\),\n\\)\n");
}

}  // namespace
