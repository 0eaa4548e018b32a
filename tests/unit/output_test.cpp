// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The progress line on a terminal and the text printed while it is drawn.
#include "app/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "app/fatal.hpp"
#include "temp_dir.hpp"

namespace {

// What `write` sends to standard output and standard error, both going to one file as they go
// to one terminal.
std::string terminal_bytes(const std::function<void()>& write) {
    const TempDir dir;
    const std::filesystem::path file = dir / "terminal";
    const int terminal = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(terminal, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(STDOUT_FILENO);
    const int saved_err = ::dup(STDERR_FILENO);
    ::dup2(terminal, STDOUT_FILENO);
    ::dup2(terminal, STDERR_FILENO);
    write();
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(terminal);
    return read_file(file);
}

TEST(TerminalLine, TextPrintedWhileTheLineIsOpenStartsOnALineOfItsOwn) {
    const struct {
        const char* label;
        std::function<void()> write;
        std::string shown;
    } cases[] = {
        {"the line is redrawn when it changes, and ended once",
         [] {
             app::draw_progress_line("Downloading: 1");
             app::draw_progress_line("Downloading: 1");
             app::draw_progress_line("Downloading: 2");
             app::end_progress_line();
             app::end_progress_line();
         },
         "\rDownloading: 1\x1b[K\rDownloading: 2\x1b[K\n"},
        {"a failure's report on standard error",
         [] {
             app::draw_progress_line("Downloading: 1");
             app::print_stderr("Failed to show error dialog:\n");
             app::end_progress_line();
         },
         "\rDownloading: 1\x1b[K\nFailed to show error dialog:\n"},
        {"a line on standard output, then the progress line again below it",
         [] {
             app::draw_progress_line("Downloading: 1");
             app::print_stdout("Running local install...\n");
             app::draw_progress_line("Downloading: 1");
             app::end_progress_line();
         },
         "\rDownloading: 1\x1b[K\nRunning local install...\n\rDownloading: 1\x1b[K\n"},
        {"no line drawn: the text alone",
         [] {
             app::print_stdout("Launching client...\n");
             app::end_progress_line();
             app::print_stderr("");
         },
         "Launching client...\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal_bytes(c.write), c.shown) << c.label;
}

// A fatal stop on another thread while the line is being redrawn: the report starts on a line of
// its own and stays the last text, however long the process takes to end (ThreadSanitizer's
// runtime, for one, lingers a second at the exit).
TEST(TerminalLineDeathTest, AFatalStopsReportIsTheLastTextOnTheTerminal) {
    const TempDir dir;
    const std::filesystem::path file = dir / "terminal";
    EXPECT_EXIT(
        {
            ::dup2(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                   STDERR_FILENO);
            app::draw_progress_line("Downloading: 0");
            std::thread redrawing([] {
                for (unsigned i = 1;; ++i)
                    app::draw_progress_line("Downloading: " + std::to_string(i % 2));
            });
            app::fatal("Stopped");
        },
        ::testing::ExitedWithCode(101), "");
    const std::string shown = read_file(file);
    const std::size_t report = shown.find("\x1b[K\nStopped\n(raised at ");
    ASSERT_NE(report, std::string::npos) << shown;
    EXPECT_EQ(shown.find("Downloading", report), std::string::npos) << shown.substr(report);
    EXPECT_TRUE(shown.ends_with(")\n")) << shown.substr(report);
}

}  // namespace
