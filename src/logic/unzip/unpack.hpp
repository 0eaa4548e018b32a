#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "logic/files.hpp"
#include "logic/io_error.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/error.hpp"

namespace logic::unzip {

struct UnpackCounts {
    std::uint64_t directories = 0;
    std::uint64_t files = 0;

    friend bool operator==(const UnpackCounts&, const UnpackCounts&) = default;
};

// How entries are decoded. Both give the same files, counts, operations per file and first
// failure with the same text.
enum class Decoding : std::uint8_t {
    // While one entry is written, the next ones decode into memory on two threads (within a
    // bounded budget); deflate goes through ISA-L and large bzip2 entries block by block, each
    // falling back to the reference way when anything does not check.
    Parallel,
    // One entry after the other on the calling thread, each in one piece through zlib or
    // libbz2: the reference that the parallel way is held to.
    OneByOne,
};

struct UnpackOptions {
    // > 0: drops that many leading components of every name, and skips entries that have no
    // more than that.
    std::size_t strip = 0;
    // Called once, just before the first change below `destination` (the first folder
    // created or file written). A failure stops the unpack with that error, nothing changed.
    std::function<std::expected<void, IoError>()> before_first_change;
    Decoding decoding = Decoding::Parallel;
};

// Lays every entry of the archive out below `destination`, in central-directory order, and
// counts the directory and file entries. Every change goes through `files`, from the calling
// thread, in the same order whichever the decoding.
//
// Before anything is written, the archive's structure is read and checked, and the room the
// files will take is compared with the free space of the destination's file system, counting
// what the files they replace give back. A package that cannot fit is refused then.
//
// Each file is written under a temporary name beside its target and renamed over it once
// complete, so a program running from the old file keeps running it. An existing file's
// permissions carry over to its replacement; a new file gets the process's defaults, never
// execute bits. Parent directories are created as needed, but the directory of a directory
// entry only when a file is unpacked below it. Symbolic-link entries become regular files
// holding the link's target. No entry's file holds more than the entry's declared size.
//
// Nothing of an earlier build is removed, and nothing is rolled back: at the first failure the
// step ends and what was written stays. A file whose data turns out bad (its checksum, its
// compressed stream, its size) is still put in place with what decoded before the failure is
// returned; one whose reading or writing fails is dropped, and the file it would have replaced
// stays.
//
// Failures: the archive's structure (read_entries), per entry when it is reached Encrypted,
// UnsupportedMethod and UnsafeName (refused before anything is written for them), the data's
// own ChecksumMismatch, CorruptDeflate, CorruptBzip2 and EntryTooLarge, ReadEntry and
// OutOfMemory, NotEnoughSpace, Io (the operating system's error while creating folders and
// writing files), BeforeFirstChange.
[[nodiscard]] std::expected<UnpackCounts, Error> unpack(ArchiveSource& archive,
                                                        const std::filesystem::path& destination,
                                                        files::FileSystem& files,
                                                        const UnpackOptions& options = {});

}  // namespace logic::unzip
