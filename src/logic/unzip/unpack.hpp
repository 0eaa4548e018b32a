#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "logic/io_error.hpp"
#include "logic/unzip/archive_source.hpp"

namespace logic::unzip {

struct UnpackCounts {
    std::uint64_t directories = 0;
    std::uint64_t files = 0;

    friend bool operator==(const UnpackCounts&, const UnpackCounts&) = default;
};

// Lays every entry of the archive out below `destination`, in central-directory order, and
// counts the directory and file entries. The archive's structure is read and checked first,
// before anything is written. Files are created or truncated and written in place (an existing
// file keeps its permissions, a new one gets the process's defaults, never execute bits);
// parent directories are created as needed, but the directory of a directory entry only when
// a file is unpacked below it. Symbolic-link entries become regular files holding the link's
// target. Nothing is removed, and nothing is rolled back: at the first failure the step ends
// and what was written stays.
//
// `strip` > 0 drops that many leading components of every name and skips entries that have no
// more than that.
//
// Failures: the archive's own ("Invalid Zip archive: ...", "Unsupported Zip archive: ...",
// "Io Error: ...", "Invalid checksum", "corrupt deflate stream", "bz2 data error"), names that
// would lead outside `destination` (refused before anything is written for them), and the
// operating system's errors while creating directories and writing files.
std::expected<UnpackCounts, IoError> unpack(ArchiveSource& archive,
                                            const std::filesystem::path& destination,
                                            std::size_t strip);

}  // namespace logic::unzip
