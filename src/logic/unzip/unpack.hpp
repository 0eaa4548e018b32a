#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "logic/base/files.hpp"
#include "logic/base/io_error.hpp"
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
    // When set, only the entries it accepts (by their place in the central directory, from 0)
    // are laid out and counted, as if the archive held no others; the archive's structure is
    // still read and checked whole. A repair rewrites only the files found damaged this way.
    std::function<bool(std::size_t)> selects;
    // Called once every entry is in place, on the calling thread, while another thread makes
    // the files durable; the unpack returns when both are done. A wait that the caller has to
    // make anyway (a step kept on screen) then hides the disk's work.
    std::function<void()> while_made_durable;
    // Writes a file whose name is free straight to it, rather than under a temporary name
    // renamed over it (a file that is replaced always is). Saves a rename per file where a
    // package is laid out anew, but a run stopped meanwhile leaves a half-written file under
    // its own name: only for a caller that no longer records what the destination holds while
    // it unpacks, so that a run after a stop lays the whole package out again.
    bool new_files_in_place = false;
    // Decodes the data of each file left as it is too, without writing it, so that its CRC-32 is
    // checked like every other entry's: for a package whose bytes nothing has proven whole (one
    // assembled in part from another package's), where a copied entry that a file on disk
    // already matches must still be found bad.
    bool checks_unchanged_data = false;
    Decoding decoding = Decoding::Parallel;
};

class UnpackPlan;  // below

// The first step of `unpack`: reads and checks everything it can before the first change below
// `destination`, and changes nothing. The archive's structure is read and checked (a package
// without a single file is refused too: installing it would change nothing), so is every entry
// up to the first that cannot be laid out (its name, its method). Each file entry whose target is
// already a regular file of the entry's size (not a link) is read there to its end, on a few
// threads at once with the Parallel decoding: when its bytes have the entry's CRC-32 the file is
// unchanged, and is left as it is (a name that the plan lays out twice never is). The room the
// other files will take is compared with what the destination's file system has free: each
// file in whole blocks, each new folder a block, the inodes of new files and folders, and the
// files they replace given back. A reserve (1 % of the file system, at most 64 MiB) always stays
// free. A package that cannot fit is refused then. So is one whose folders (or, where they do
// not exist yet, the closest ancestor that does) this process cannot write in, where files will
// be written: a read-only or foreign folder is named before anything changes. A plan that
// `selects` nothing changes nothing either; any other lays out at least one file.
//
// `archive` and `files` must outlive the plan.
//
// Failures: the archive's structure (read_entries) and InvalidArchive(NoFiles); Encrypted,
// UnsupportedMethod and UnsafeName of the first entry; NotEnoughSpace and NotEnoughInodes,
// NotWritable, CreateFolder (a file where a folder must be made, named), Io (a folder that
// cannot be looked at).
[[nodiscard]] std::expected<UnpackPlan, Error> plan_unpack(ArchiveSource& archive,
                                                           const std::filesystem::path& destination,
                                                           files::FileSystem& files,
                                                           const UnpackOptions& options = {});

// The second step of `unpack`: lays the planned entries out. Its first change is the first
// entry's folder (or the removal of what stands in the destination's place, below). Failures:
// per entry when it is reached Encrypted, UnsupportedMethod and UnsafeName (after the entries
// before it are laid out), the data's own ChecksumMismatch, CorruptDeflate, CorruptBzip2 and
// EntryTooLarge, ReadEntry and OutOfMemory, CreateFolder (a folder that could not be made,
// named), Io (the operating system's error while writing files or making them durable).
[[nodiscard]] std::expected<UnpackCounts, Error> apply(UnpackPlan plan);

// What an unpack will lay out, read and checked before anything changes (`plan_unpack`), to be
// laid out by `apply`. Between the two, the caller may do what must come before the destination
// changes (the update run forgets the build it held), or drop the plan, which leaves everything
// as it was.
class UnpackPlan {
  public:
    UnpackPlan(UnpackPlan&&) noexcept;
    UnpackPlan& operator=(UnpackPlan&&) noexcept;
    ~UnpackPlan();

  private:
    struct State;
    explicit UnpackPlan(std::unique_ptr<State> state);
    // The two steps above, which alone make and read a plan.
    friend std::expected<UnpackPlan, Error> plan_unpack(ArchiveSource&,
                                                        const std::filesystem::path&,
                                                        files::FileSystem&, const UnpackOptions&);
    friend std::expected<UnpackCounts, Error> apply(UnpackPlan plan);

    std::unique_ptr<State> state_;
};

// Lays every entry of the archive out below `destination`, in central-directory order, and
// counts the directory and file entries: `plan_unpack`, then `apply`. Every change goes through
// `files`, from the calling thread (but the final sync with `while_made_durable`), in the same
// order whichever the decoding. Nothing is written before the planning has checked what it
// checks (above).
//
// An unchanged file (above) is not written, renamed or given new permissions: it keeps its inode
// and its times, and is counted as laid out. Each other file that replaces another is written
// under a temporary name beside its target and renamed over it once complete, so a program
// running from the old file keeps running it; so is every file, unless `new_files_in_place`. A
// temporary name is never one that is taken, by a leftover or a link. An existing file's
// permissions carry over to its replacement; a new file gets the process's defaults, never execute
// bits. Parent directories are created as needed, but the directory of a directory entry only when
// a file is unpacked below it. The destination is the caller's own folder: a file or a symbolic
// link standing in its place is removed at the first change (never followed) and the folder made
// anew. Symbolic-link entries become regular files holding the link's target. No entry's file
// holds more than the entry's declared size.
//
// Once every entry is in place, the temporaries that an earlier unpack left when it was
// stopped are removed (files of the temporary form anywhere below the destination, except those
// that the package holds, selected or not), and everything written is made durable: when the
// unpack succeeds, its files survive a crash of the machine, so a caller may record them as
// installed.
//
// Nothing of an earlier build is removed, and nothing is rolled back: at the first failure the
// step ends and what was written stays, not necessarily durable. A file whose data turns out
// bad (its checksum, its compressed stream, its size) is still put in place with what decoded
// before the failure is returned; one whose reading or writing fails is dropped, and the file
// it would have replaced stays.
//
// Failures: those of both steps.
[[nodiscard]] std::expected<UnpackCounts, Error> unpack(ArchiveSource& archive,
                                                        const std::filesystem::path& destination,
                                                        files::FileSystem& files,
                                                        const UnpackOptions& options = {});

}  // namespace logic::unzip
