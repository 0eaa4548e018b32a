#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/error.hpp"

namespace logic::unzip {

enum class Method : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12 };

// One entry of the central directory, with its data located through its local header.
struct ZipEntry {
    std::string name;  // decoded to UTF-8
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;  // as declared: no more than this is ever written
    std::uint64_t header_offset = 0;      // actual position in the source of the local header
    std::uint64_t data_offset = 0;        // actual position in the source of the data

    bool is_directory() const { return name.ends_with('/'); }
    bool is_encrypted() const { return (flags & 1u) != 0; }
};

// One header of the central directory, read where it stands: its name as stored, undecoded.
struct CentralHeader {
    std::string_view stored_name;  // see decode_entry_name
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;

    bool name_is_utf8() const { return (flags & (1u << 11)) != 0; }
};

// Where an archive's central directory lies, as its end records (the Zip64 ones when present)
// say it, in actual positions of the source: data in front of the archive is allowed for.
struct DirectoryPlace {
    std::uint64_t start = 0;  // actual position of the first central header
    std::uint64_t size = 0;   // bytes of central headers
    std::uint64_t entry_count = 0;
    std::uint64_t archive_offset = 0;  // actual position minus recorded position
};

// Reads the end records only (the last 65,557 bytes of the source, room for the longest comment,
// and a Zip64 end record where its locator says). Failures: InvalidArchive, MultiDisk, ReadArchive.
[[nodiscard]] std::expected<DirectoryPlace, Error> locate_central_directory(ArchiveSource& source);

// The bytes a local header takes, from its signature to its entry's data: 30 and its name's
// and extra field's lengths. Nothing when `header` is shorter than 30 bytes or is no local
// header.
[[nodiscard]] std::optional<std::uint64_t> local_header_length(
    std::span<const std::uint8_t> header);

// Reads the end-of-central-directory record (and the Zip64 ones when present), every
// central-directory header and every local header, in central-directory order. Data in front
// of the archive is allowed for. Entries whose data overlap one another or reach into the
// central directory are refused: no valid package has them, and they are how small archives
// are made to write enormous amounts. Failures: InvalidArchive, MultiDisk, ReadArchive.
[[nodiscard]] std::expected<std::vector<ZipEntry>, Error> read_entries(ArchiveSource& source);

// The same entries from the end records and the central directory alone, without reading any
// local header or data: enough to compare an unpacked folder with the archive cheaply.
// `data_offset` is left 0, and overlapping data is not looked for. Failures: InvalidArchive,
// MultiDisk, ReadArchive.
[[nodiscard]] std::expected<std::vector<ZipEntry>, Error> read_central_directory(
    ArchiveSource& source);

// What read_central_directory reads and checks, with the same failures, handed to `visit` one
// header at a time in central-directory order instead of an entry each made whole: for a reader
// of a large directory that keeps little of each entry. The names are parts of the directory's
// bytes: those of a source held in memory, else a copy in `storage`, which must then outlive
// them. On a failure, what was visited before it is to be dropped.
[[nodiscard]] std::expected<void, Error> walk_central_directory(
    ArchiveSource& source, std::vector<std::uint8_t>& storage,
    const std::function<void(const CentralHeader&)>& visit);

}  // namespace logic::unzip
