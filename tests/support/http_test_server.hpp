#pragma once

// Runs tests/support/http_server.py as a child process on a free port of 127.0.0.1 for the
// lifetime of the object. Routes are written as JSON text; the server re-reads them on every
// request, so a test may change them between requests. The server's standard error is the test's
// own, so its complaints show beside a failing test; every wait on it is bounded.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../unit/temp_dir.hpp"

extern char** environ;

namespace test_support {

// The temporary folder and file helpers shared by all unit tests.
using ::read_file;
using ::TempDir;
using ::write_file;

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class HttpTestServer {
  public:
    // `routes_json`: the --routes document. `tls`: serve HTTPS with these files.
    explicit HttpTestServer(const std::string& routes_json = "{}", const TlsFiles* tls = nullptr) {
        root_ = dir_.path() / "root";
        std::filesystem::create_directories(root_);
        set_routes(routes_json);
        std::vector<std::string> words = {
            "python3",  std::string(KORVANE_TEST_SUPPORT_DIR) + "/http_server.py",
            "--port",   "0",
            "--root",   root_.string(),
            "--log",    log_path().string(),
            "--routes", routes_path().string()};
        if (tls != nullptr) {
            words.insert(words.end(), {"--tls", tls->certificate.string(), tls->key.string()});
        }
        start(words);
    }

    ~HttpTestServer() {
        ::kill(pid_, SIGTERM);
        for (int waited_ms = 0; waited_ms < kStopMilliseconds; waited_ms += 10) {
            if (::waitpid(pid_, nullptr, WNOHANG) != 0)
                return;
            ::usleep(10'000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    void set_routes(const std::string& routes_json) { write_file(routes_path(), routes_json); }
    // A file under the server's root, served at "/" + relative.
    void put_file(const std::string& relative, const std::string& contents) {
        write_file(root_ / relative, contents);
    }
    // The requests seen so far, one JSON object per line.
    std::string request_log() const { return read_file(log_path()); }

    int port() const { return port_; }
    std::string url(const std::string& path, const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    std::filesystem::path routes_path() const { return dir_.path() / "routes.json"; }
    std::filesystem::path log_path() const { return dir_.path() / "requests.log"; }

    void start(const std::vector<std::string>& words) {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        std::vector<char*> argv;
        for (const std::string& word : words)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        const int spawned =
            ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        if (spawned != 0)
            throw std::runtime_error("cannot start the test HTTP server");
        // The server prints its port once it listens.
        pollfd ready{pipe_ends[0], POLLIN, 0};
        const bool in_time = ::poll(&ready, 1, kStartMilliseconds) == 1;
        FILE* out = ::fdopen(pipe_ends[0], "r");
        char line[32] = {};
        const bool got_line = in_time && std::fgets(line, sizeof line, out) != nullptr;
        std::fclose(out);
        if (!got_line) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            if (in_time)
                throw std::runtime_error("the test HTTP server ended before it listened");
            throw std::runtime_error("the test HTTP server did not listen within " +
                                     std::to_string(kStartMilliseconds / 1000) + " s");
        }
        port_ = std::stoi(line);
    }

    static constexpr int kStartMilliseconds = 30'000;
    static constexpr int kStopMilliseconds = 10'000;

    TempDir dir_;
    std::filesystem::path root_;
    pid_t pid_ = 0;
    int port_ = 0;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl.
inline TlsFiles make_self_signed_certificate(const std::filesystem::path& dir) {
    TlsFiles files{dir / "cert.pem", dir / "key.pem"};
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        files.key.string() + "' -out '" + files.certificate.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl req failed");
    return files;
}

}  // namespace test_support
