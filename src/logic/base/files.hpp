#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logic/base/io_error.hpp"

// The files the update run writes: the install record, the package's archive copy and the
// unpacked client. Everything goes through `FileSystem`, so that tests can put a file system
// that fails or "crashes" at a chosen operation under the real run.
namespace logic::files {

// Owns an open file descriptor and closes it.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();
    // Closes now and reports what close() said (a delayed write error, on some file systems).
    [[nodiscard]] std::expected<void, IoError> close();

  private:
    int fd_ = -1;
};

// A file open for writing.
class WritableFile {
  public:
    virtual ~WritableFile();
    // Writes all of `bytes` at the end of what was written so far.
    [[nodiscard]] virtual std::expected<void, IoError> write(
        std::span<const std::uint8_t> bytes) = 0;
    // Drops everything written so far: the file is empty again.
    [[nodiscard]] virtual std::expected<void, IoError> truncate() = 0;
    // Gives the file these permission bits.
    [[nodiscard]] virtual std::expected<void, IoError> set_mode(mode_t mode) = 0;
    // Makes the contents durable: they survive a crash of the machine once this returns.
    [[nodiscard]] virtual std::expected<void, IoError> sync() = 0;
    // Closes the file; a failure here can be a write that failed late.
    [[nodiscard]] virtual std::expected<void, IoError> close() = 0;
};

// A file open for reading, from its start.
class ReadableFile {
  public:
    virtual ~ReadableFile();
    // Reads up to buffer.size() bytes after those read so far: fewer only at the end (0 there).
    [[nodiscard]] virtual std::expected<std::size_t, IoError> read(
        std::span<std::uint8_t> buffer) = 0;
};

// A file held on to (FileSystem::hold): while this lives, the file stays on the disk whole even
// once its last name is gone, and its blocks are given back when this goes.
class HeldFile {
  public:
    virtual ~HeldFile();
    // The bytes of the disk that it held when it was taken hold of.
    virtual std::uint64_t allocated() const = 0;
};

// What a file is: status() follows symbolic links, symlink_status() and statuses_below() tell
// a link itself (S_IFLNK).
struct FileStatus {
    mode_t type = 0;         // S_IFREG, S_IFDIR, S_IFLNK...
    mode_t permissions = 0;  // the 07777 bits
    std::uint64_t size = 0;
    std::uint64_t allocated = 0;  // bytes of the disk that it holds
    std::uint64_t links = 1;      // its names: the disk is given back only when the last goes
    std::uint64_t device = 0;     // the file system that holds it
};

// What a file system holds and has free.
struct SpaceInfo {
    std::uint64_t block_size = 1;  // every file takes whole blocks
    std::uint64_t total = 0;       // bytes in all
    std::uint64_t available = 0;   // bytes free for an unprivileged user
    // Files and folders that can still be made, when the file system has a fixed number.
    std::optional<std::uint64_t> available_inodes;

    // What an install always leaves free, so that the disk is never full because of it: 1 %
    // of the file system, at most 64 MiB.
    std::uint64_t reserve() const;
    // `bytes` rounded up to whole blocks.
    std::uint64_t in_blocks(std::uint64_t bytes) const;
};

enum class Creation : std::uint8_t {
    // Create, or empty an existing file (which keeps its permissions).
    Truncate,
    // Create; fail with EEXIST when the name is taken, even by a symbolic link.
    Exclusive,
    // Create, or keep an existing file's bytes and write after them.
    Append,
};

enum class Links : std::uint8_t {
    Follow,
    // A symbolic link at the path itself is not followed: the operation fails with ELOOP.
    DoNotFollow,
};

// One file system, to be made durable once it has been written to.
class FileSystemSync {
  public:
    virtual ~FileSystemSync();
    // Makes everything written to the file system durable, file data and folders' entries alike:
    // it survives a crash of the machine once this returns. Fails when anything written to the
    // file system since this object was made could not reach the disk.
    [[nodiscard]] virtual std::expected<void, IoError> sync() = 0;
};

// What a name in a folder stands for, as the folder tells it (a link is not followed).
enum class EntryKind : std::uint8_t { File, Directory, Link, Other };

// The operations of the file system that the update run uses. A failure is the operating
// system's error. New files and directories get the process's default permissions. No call
// waits on what stands at a path: a FIFO, a socket or a device where a file is opened is met at
// once, as below.
class FileSystem {
  public:
    virtual ~FileSystem();

    // Creates the directory and every missing ancestor; existing directories are fine.
    [[nodiscard]] virtual std::expected<void, IoError> create_directories(
        const std::filesystem::path& path) = 0;
    // Opens a file of the updater's own for writing. Only a regular file is ever opened: a
    // symbolic link, a FIFO, a socket or a device at `path` is not the updater's file, and is
    // never written through nor waited on. Exclusive fails with EEXIST for any of them (as for
    // any name that is taken); the others remove it and create the file in its place.
    [[nodiscard]] virtual std::expected<std::unique_ptr<WritableFile>, IoError> create(
        const std::filesystem::path& path, Creation creation) = 0;
    // The whole file, or nothing when it does not exist. Only a regular file is read: a
    // directory fails with EISDIR, a FIFO, socket or device at once with "Not a regular file".
    [[nodiscard]] virtual std::expected<std::optional<std::string>, IoError> read(
        const std::filesystem::path& path, Links links) = 0;
    // Opens the regular file at `path` to be read through, never through a symbolic link at
    // `path` itself (ELOOP) and never waiting: a FIFO, a socket or a device fails at once with
    // "Not a regular file". Reading it leaves its access time as it was where the process owns
    // it, as a look at a file that changes nothing should. Unlike the calls that change
    // anything, safe to call from several threads at once, each reading the file it opened.
    [[nodiscard]] virtual std::expected<std::unique_ptr<ReadableFile>, IoError> open_for_reading(
        const std::filesystem::path& path) = 0;
    // Holds on to what `path` names (a symbolic link itself, not what it points to), so that
    // whoever lets go of it last pays for giving its blocks back, not whoever removes its last
    // name: a rename over it, say. Takes a file descriptor while it lives. Changes nothing.
    [[nodiscard]] virtual std::expected<std::unique_ptr<HeldFile>, IoError> hold(
        const std::filesystem::path& path) = 0;
    // Status of the file, or nothing when it does not exist.
    [[nodiscard]] virtual std::expected<std::optional<FileStatus>, IoError> status(
        const std::filesystem::path& path) = 0;
    // Status of the name itself, or nothing when it does not exist: a symbolic link at `path`
    // is told as one (S_IFLNK), not followed.
    [[nodiscard]] virtual std::expected<std::optional<FileStatus>, IoError> symlink_status(
        const std::filesystem::path& path) = 0;
    // The status of each of `names` (relative paths) below `folder`, in their order, as
    // symlink_status() would give it: one lookup from the folder rather than one from the root
    // per name, for checking many files at once. A link at `folder` itself is not followed
    // either (every name fails then, as below a file); links at the folders within a name are.
    // Safe to call from several threads at once, so that many names can be looked at in parallel.
    [[nodiscard]] virtual std::vector<std::expected<std::optional<FileStatus>, IoError>>
    statuses_below(const std::filesystem::path& folder,
                   std::span<const std::string_view> names) = 0;
    // Gives the file at `path` these permission bits. A symbolic link at `path` is not followed:
    // the call fails with ELOOP and changes nothing.
    [[nodiscard]] virtual std::expected<void, IoError> set_mode(const std::filesystem::path& path,
                                                                mode_t mode) = 0;
    // Replaces `to` by `from` in one step: anyone opening `to` sees the old file or the new one.
    [[nodiscard]] virtual std::expected<void, IoError> rename(const std::filesystem::path& from,
                                                              const std::filesystem::path& to) = 0;
    // Removes the name (a symbolic link itself, not what it points to).
    [[nodiscard]] virtual std::expected<void, IoError> remove(
        const std::filesystem::path& path) = 0;
    // Removes a file, or a folder with everything in it; symbolic links met inside are removed,
    // never followed. Nothing to do when `path` does not exist.
    [[nodiscard]] virtual std::expected<void, IoError> remove_tree(
        const std::filesystem::path& path) = 0;
    // Makes the directory's entries (a rename into it) durable.
    [[nodiscard]] virtual std::expected<void, IoError> sync_directory(
        const std::filesystem::path& path) = 0;
    // The file system that holds `path`, to be synced once written to. Made before the writes
    // it is to cover, so that a write that fails on its way to the disk meanwhile is reported.
    [[nodiscard]] virtual std::expected<std::unique_ptr<FileSystemSync>, IoError> sync_later(
        const std::filesystem::path& path) = 0;
    // The names in a folder (without "." and "..").
    [[nodiscard]] virtual std::expected<std::vector<std::string>, IoError> list(
        const std::filesystem::path& folder) = 0;
    // Whether this process may make and replace names in the folder: nothing, or the operating
    // system's refusal (Permission denied, Read-only file system...).
    [[nodiscard]] virtual std::expected<void, IoError> check_writable(
        const std::filesystem::path& folder) = 0;
    // Calls `visit` with every name below `folder`, at any depth, relative to it, and what the
    // name stands for. Links to folders are not entered. A folder that cannot be read is
    // skipped.
    [[nodiscard]] virtual std::expected<void, IoError> walk(
        const std::filesystem::path& folder,
        const std::function<void(const std::filesystem::path& relative, EntryKind kind)>&
            visit) = 0;
    // The room on the file system that holds `path`.
    [[nodiscard]] virtual std::expected<SpaceInfo, IoError> space(
        const std::filesystem::path& path) = 0;
};

// The operating system's file system.
FileSystem& system_file_system();

// The failure of opening something that is not a regular file where one is expected (a FIFO, a
// socket, a device): "Not a regular file".
[[nodiscard]] IoError not_a_regular_file();

// A regular file opened for reading, with its size then.
struct RegularFile {
    FileDescriptor fd;
    std::uint64_t size = 0;
};

// Opens `path` for reading (with `flags` besides O_RDONLY and O_CLOEXEC), without waiting: a FIFO
// would hold the open until someone wrote to it (a regular file ignores O_NONBLOCK), and no
// terminal becomes the process's. A folder fails with EISDIR, anything else that is not a regular
// file (a FIFO, a socket, a device) with not_a_regular_file(); otherwise the system's error.
[[nodiscard]] std::expected<RegularFile, IoError> open_regular_file(
    const std::filesystem::path& path, int flags = 0);

// Opens the updater's own file at `path` with `flags` (O_CREAT among them), as
// FileSystem::create opens one that may be there already: never through a symbolic link and
// never waiting, whatever stands there. A link, a FIFO, a socket or a device at `path` is not
// the updater's: it is removed, and the file made in its place. O_NOFOLLOW, O_NONBLOCK (which a
// regular file ignores) and O_NOCTTY are added to `flags`.
[[nodiscard]] std::expected<FileDescriptor, IoError> open_own_file(
    const std::filesystem::path& path, int flags);

// A name beside `target` for a file that will replace it, unique to this process and call:
// ".NAME.part-PID-N", NAME being the target's name (at most its first 200 bytes).
std::filesystem::path temporary_name_for(const std::filesystem::path& target);

// Whether a file name has the form of temporary_name_for's names: only such a file can be one
// that an updater left behind when it was stopped before renaming it.
bool is_temporary_name(std::string_view name);

// A new file beside `target` under a temporary name, opened for writing. A name that is taken
// (a file left by an earlier process of the same number, a link) is never opened: the next
// name is tried, up to a limit.
struct Temporary {
    std::filesystem::path path;
    std::unique_ptr<WritableFile> file;
};
[[nodiscard]] std::expected<Temporary, IoError> create_temporary(
    FileSystem& files, const std::filesystem::path& target);

// Removes what replace_file(path) left when it was stopped before its rename: files in `path`'s
// folder named as temporaries for `path`. Failures are ignored: what is left is only space.
void remove_leftover_temporaries_of(FileSystem& files, const std::filesystem::path& path);

// Writes `bytes` to a file made anew at `path`: whatever stands there goes first (a link is
// removed, never written through), and a file that could not be written whole goes too. Not
// synced: for a small file whose loss only costs work later (a note, a kept signature), made
// durable with what follows it. False when nothing was written.
bool write_anew(FileSystem& files, const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to a new file beside `path`, makes it durable, renames it over `path` and makes
// the rename durable: whatever happens meanwhile (a crash, a full disk), `path` holds either its
// old contents or `bytes`, never a mix or nothing. The temporary file is removed on failure.
// The directory must exist. A new file gets the process's default permissions; an existing one's
// permissions are kept.
[[nodiscard]] std::expected<void, IoError> replace_file(FileSystem& files,
                                                        const std::filesystem::path& path,
                                                        std::string_view bytes);

}  // namespace logic::files
