// A game client for the black-box tests that, unlike the sample build's script, is a program of
// its own: the process table shows it running client/korvane, as it shows a real game. It records
// its start as the script does ("TAG N" appended to $KORVANE_CLIENT_LOG, N its words), prints the
// script's line, and then stays for $KORVANE_CLIENT_SECONDS seconds (0 when unset) with its
// standard streams closed, so that a test reading the updater's output to its end does not wait
// for the game.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    (void)argv;
    // The build's tag, from the package's data/version.txt beside the program.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    std::ifstream version(self.parent_path() / "data" / "version.txt");
    std::string tag;
    std::getline(version, tag);
    const int words = argc - 1;
    if (const char* log = std::getenv("KORVANE_CLIENT_LOG"); log != nullptr && *log != '\0') {
        std::ofstream(log, std::ios::app) << tag << " " << words << "\n";
    }
    std::printf("Korvane client %s started with %d arguments\n", tag.c_str(), words);
    std::fflush(stdout);

    const int nothing = ::open("/dev/null", O_RDWR);
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::dup2(nothing, stream);
    const char* seconds = std::getenv("KORVANE_CLIENT_SECONDS");
    std::this_thread::sleep_for(std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 0));
    return 0;
}
