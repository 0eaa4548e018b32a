#include "app/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/output.hpp"

namespace app {

void fatal(std::string_view message, std::source_location where) {
    std::string text(message);
    text += "\n(raised at ";
    text += where.file_name();
    text += ':';
    text += std::to_string(where.line());
    text += ")\n";
    // One write, so that the report is not interleaved with another thread's output, and the
    // last one: a progress line drawn meanwhile would land below the report.
    print_last_words(text);
    // Other threads may still be running (the update run, the HTTP layer); _exit does not run
    // destructors of objects they are using.
    std::fflush(stdout);
    ::_exit(kFatalExitStatus);
}

}  // namespace app
