#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logic/io_error.hpp"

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

// What a file is, following symbolic links.
struct FileStatus {
    mode_t type = 0;         // S_IFREG, S_IFDIR...
    mode_t permissions = 0;  // the 07777 bits
    std::uint64_t size = 0;
};

enum class Creation : std::uint8_t {
    Truncate,   // create, or empty an existing file (which keeps its permissions)
    Exclusive,  // create; fail with EEXIST when the name is taken
    Append,     // create, or keep an existing file's bytes and write after them
};

// The operations of the file system that the update run uses. A failure is the operating
// system's error. New files and directories get the process's default permissions.
class FileSystem {
  public:
    virtual ~FileSystem();

    // Creates the directory and every missing ancestor; existing directories are fine.
    [[nodiscard]] virtual std::expected<void, IoError> create_directories(
        const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<WritableFile>, IoError> create(
        const std::filesystem::path& path, Creation creation) = 0;
    // The whole file, or nothing when it does not exist.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, IoError> read(
        const std::filesystem::path& path) = 0;
    // Status of the file, or nothing when it does not exist.
    [[nodiscard]] virtual std::expected<std::optional<FileStatus>, IoError> status(
        const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual std::expected<void, IoError> set_mode(const std::filesystem::path& path,
                                                                mode_t mode) = 0;
    // Replaces `to` by `from` in one step: anyone opening `to` sees the old file or the new one.
    [[nodiscard]] virtual std::expected<void, IoError> rename(const std::filesystem::path& from,
                                                              const std::filesystem::path& to) = 0;
    [[nodiscard]] virtual std::expected<void, IoError> remove(
        const std::filesystem::path& path) = 0;
    // Makes the directory's entries (a rename into it) durable.
    [[nodiscard]] virtual std::expected<void, IoError> sync_directory(
        const std::filesystem::path& path) = 0;
    // The names in a folder (without "." and "..").
    [[nodiscard]] virtual std::expected<std::vector<std::string>, IoError> list(
        const std::filesystem::path& folder) = 0;
    // Free bytes for an unprivileged user on the file system that holds `path`.
    [[nodiscard]] virtual std::expected<std::uint64_t, IoError> available_space(
        const std::filesystem::path& path) = 0;
};

// The operating system's file system.
FileSystem& system_file_system();

// A name beside `target` for a file that will replace it, unique to this process and call.
std::filesystem::path temporary_name_for(const std::filesystem::path& target);

// Writes `bytes` to a new file beside `path`, makes it durable, renames it over `path` and makes
// the rename durable: whatever happens meanwhile (a crash, a full disk), `path` holds either its
// old contents or `bytes`, never a mix or nothing. The temporary file is removed on failure.
// The directory must exist. A new file gets the process's default permissions; an existing one's
// permissions are kept.
[[nodiscard]] std::expected<void, IoError> replace_file(FileSystem& files,
                                                        const std::filesystem::path& path,
                                                        std::string_view bytes);

}  // namespace logic::files
