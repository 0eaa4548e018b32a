#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "logic/base/files.hpp"

// Which files of an install over an existing one already hold what the package would write
// there, so that they can be left as they are.
namespace logic::unzip {

// What a file below the destination must hold to be left as it is: an entry's bytes, known by
// their size and CRC-32.
struct ExpectedContent {
    std::string_view name;  // below the destination
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};

enum class Checking : std::uint8_t {
    // On a few threads at once, the calling one among them: reading many small files costs a
    // system call or two each, and a large one its CRC-32, both of which spread over cores.
    Parallel,
    // One file after the other, on the calling thread alone.
    OnCallingThread,
};

// For each of `expected`, in its order, 1 when the name below `destination` is a regular file
// (never through a symbolic link at the name itself) that holds exactly its size in bytes whose
// CRC-32 is its own, else 0; also 0 where the file cannot be opened or read, so that it is
// written as any other file would be (and writing it says what is wrong). Every file is read
// through `files` (FileSystem::open_for_reading), each to its end at most, and nothing is
// changed: the files keep their access times too where the process owns them.
std::vector<std::uint8_t> find_unchanged_files(files::FileSystem& files,
                                               const std::filesystem::path& destination,
                                               std::span<const ExpectedContent> expected,
                                               Checking checking);

}  // namespace logic::unzip
