#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "logic/base/files.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/error.hpp"

// Whether a folder still holds what unpacking an archive there left, and making way for the
// entries that it no longer holds: the check of an installed client against its kept package.
namespace logic::unzip {

// An entry whose unpacked form is gone or changed.
struct DamagedEntry {
    std::size_t index;  // its place in the central directory, from 0
    std::string name;
    bool is_directory() const { return name.ends_with('/'); }

    friend bool operator==(const DamagedEntry&, const DamagedEntry&) = default;
};

// Compares `destination` with what unpacking the archive there (no strip) leaves, from the
// archive's central directory and one status per entry and per folder that entries lie in: no
// local header and no data is read, and nothing is written, so that it costs a start little
// and can run before the start knows whether it needs the result. The directory is walked in
// place, each entry kept as its name and size; the statuses of a large folder are asked from a
// few threads at once (`files.statuses_below` is called concurrently), all joined on return.
//
// A file entry is whole when a regular file of its declared size is at its path (of several
// entries with the same name, the last one is what the folder holds). A directory entry is whole
// when its path is a directory, or when nothing is there: unpacking makes a directory entry's
// own folder only when a file goes below it. Either is whole only when the destination and every
// folder on the way to it are directories. Symbolic links are looked at, never through: a link
// where the archive has a file or a folder (the destination itself included) is damage,
// wherever it points, so that nothing outside the destination passes for the package's.
// Contents are not compared: a file changed within its size passes.
//
// Gives the damaged entries in central-directory order (none: the folder is whole). Failures:
// those of the archive's structure (read_central_directory), and UnsafeName for an entry that
// unpacking would refuse.
[[nodiscard]] std::expected<std::vector<DamagedEntry>, Error> find_damaged_entries(
    ArchiveSource& archive, const std::filesystem::path& destination, files::FileSystem& files);

// The archive file at `archive_path` opened and `destination` compared with it
// (find_damaged_entries), for a caller that repairs from the same open file what the check
// found, or that drops the result unused.
struct UnpackedCheck {
    std::filesystem::path archive_path;
    std::expected<FileSource, IoError> archive;
    // What the check found; ReadArchive when the archive could not be opened.
    std::expected<std::vector<DamagedEntry>, Error> damaged;
};
UnpackedCheck check_unpacked(const std::filesystem::path& archive_path,
                             const std::filesystem::path& destination, files::FileSystem& files);

// Removes what stands where the damaged entries must go, so that unpacking them can succeed: a
// folder (with all it holds) in place of a file entry, a file or a link in place of a folder
// that an entry needs, and a link in place of a file entry (never what it points to). Nothing
// else is touched; the destination itself is the unpack's to clear. Failure: NotWritable,
// naming the folder in which something could not be removed.
[[nodiscard]] std::expected<void, Error> clear_way_for(const std::vector<DamagedEntry>& damaged,
                                                       const std::filesystem::path& destination,
                                                       files::FileSystem& files);

}  // namespace logic::unzip
