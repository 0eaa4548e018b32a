#pragma once

// The publisher's side of the signature tests: the real `minisign` tool run as a child process
// with the test keys of tests/keys, and the keys as the program reads them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logic/signature/public_key.hpp"
#include "temp_dir.hpp"

namespace minisign_fixture {

inline std::filesystem::path key_file(const std::string& name) {
    return std::filesystem::path(KORVANE_TEST_KEYS_DIR) / name;
}

// The second line of a test key's .pub file: the key as the build setting takes it.
inline std::string public_key_line(const std::string& name) {
    std::ifstream in(key_file(name + ".pub"));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
}

inline logic::signature::PublicKey public_key(const std::string& name) {
    const auto key = logic::signature::parse_public_key(public_key_line(name));
    if (!key)
        std::abort();
    return *key;
}

// Runs `arguments` (the program found on PATH), its standard input empty and its output in
// `output`, and gives its exit status; -1 when it did not start or did not exit by itself.
inline int run(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

enum class Form : std::uint8_t { Hashed, Legacy };

// Signs `file` with the test key `key` as a publisher does (`minisign -S`), into `signature`;
// the trusted comment is minisign's own when `trusted_comment` is empty. The signature's text,
// or a test failure with minisign's output.
inline std::string sign(const std::filesystem::path& file, const std::string& key,
                        const std::string& trusted_comment, const std::filesystem::path& signature,
                        Form form = Form::Hashed) {
    std::vector<std::string> arguments = {"minisign", "-S", "-s", key_file(key + ".key"),
                                          "-m",       file, "-x", signature};
    if (!trusted_comment.empty())
        arguments.insert(arguments.end(), {"-t", trusted_comment});
    if (form == Form::Legacy)
        arguments.emplace_back("-l");
    const std::filesystem::path output = signature.string() + ".log";
    if (run(arguments, output) != 0) {
        ADD_FAILURE() << "minisign -S failed:\n" << read_file(output);
        return "";
    }
    return read_file(signature);
}

}  // namespace minisign_fixture
