/*
 * Implements the file operations over POSIX calls and builds the crash-proof replacement of a file
 * on top of them. A descriptor opened here goes straight into a FileDescriptor, so early returns
 * close it, and failures travel back as IoError values. replace_file works only through the
 * FileSystem it is given, and its steps depend on their order: write the temporary file, set its
 * mode, sync, close, rename, then sync the folder. The real file system object holds no state of
 * its own.
 */
#include "logic/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "app/output.hpp"

namespace logic::files {

// Closes the descriptor held so far before taking over the other's, which is left at -1. Without
// the self check, moving an object onto itself would close its own descriptor.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int FileDescriptor::release() {
    return std::exchange(fd_, -1);
}

// The result of ::close is dropped here; a caller that must hear of a late write error uses
// close() instead. The field becomes -1 before the call, so a second reset does nothing.
void FileDescriptor::reset() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

std::expected<void, IoError> FileDescriptor::close() {
    // Ownership is given up first, so whatever ::close reports, the destructor will not close the
    // same number again after another open may have received it. On an empty object this succeeds
    // without a system call.
    const int fd = release();
    // Linux releases the descriptor even when close() reports EINTR: never retry it.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return std::unexpected(IoError::from_current_errno());
    return {};
}

WritableFile::~WritableFile() = default;
FileSystem::~FileSystem() = default;

namespace {

// Reads errno, so it has to come directly after the failed call, before anything else can
// overwrite it.
[[nodiscard]] std::unexpected<IoError> current_error() {
    return std::unexpected(IoError::from_current_errno());
}

class SystemFile : public WritableFile {
  public:
    explicit SystemFile(FileDescriptor fd) : fd_(std::move(fd)) {}

    [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
        const int error = app::write_all(
            fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (error != 0)
            return std::unexpected(IoError::from_errno(error));
        return {};
    }

    [[nodiscard]] std::expected<void, IoError> truncate() override {
        // ftruncate leaves the file offset where it was. Without the seek, a write after 100
        // discarded bytes would start at offset 100 and leave 100 zero bytes in front.
        if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
            return current_error();
        return {};
    }

    [[nodiscard]] std::expected<void, IoError> set_mode(mode_t mode) override {
        if (::fchmod(fd_.get(), mode) != 0)
            return current_error();
        return {};
    }

    [[nodiscard]] std::expected<void, IoError> sync() override {
        if (::fsync(fd_.get()) != 0)
            return current_error();
        return {};
    }

    [[nodiscard]] std::expected<void, IoError> close() override { return fd_.close(); }

  private:
    FileDescriptor fd_;
};

class SystemFileSystem : public FileSystem {
  public:
    [[nodiscard]] std::expected<void, IoError> create_directories(
        const std::filesystem::path& path) override {
        std::error_code error;
        std::filesystem::create_directories(path, error);
        if (error)
            return std::unexpected(IoError::from_errno(error.value()));
        return {};
    }

    [[nodiscard]] std::expected<std::unique_ptr<WritableFile>, IoError> create(
        const std::filesystem::path& path, Creation creation) override {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        switch (creation) {
            case Creation::Truncate:
                flags |= O_TRUNC;
                break;
            case Creation::Exclusive:
                flags |= O_EXCL;
                break;
            case Creation::Append:
                flags |= O_APPEND;
                break;
        }
        FileDescriptor fd(::open(path.c_str(), flags, 0666));
        if (!fd)
            return current_error();
        return std::make_unique<SystemFile>(std::move(fd));
    }

    [[nodiscard]] std::expected<std::optional<std::string>, IoError> read(
        const std::filesystem::path& path) override {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            // ENOENT alone counts as absence; a permission failure stays an error, and an empty
            // file yields an empty string, not nothing.
            if (errno == ENOENT)
                return std::nullopt;
            return current_error();
        }
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return current_error();
            if (count == 0)
                return bytes;
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
    }

    [[nodiscard]] std::expected<std::optional<FileStatus>, IoError> status(
        const std::filesystem::path& path) override {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return std::nullopt;
            return current_error();
        }
        return FileStatus{static_cast<mode_t>(info.st_mode & S_IFMT),
                          static_cast<mode_t>(info.st_mode & 07777),
                          static_cast<std::uint64_t>(info.st_size)};
    }

    [[nodiscard]] std::expected<void, IoError> set_mode(const std::filesystem::path& path,
                                                        mode_t mode) override {
        if (::chmod(path.c_str(), mode) != 0)
            return current_error();
        return {};
    }

    [[nodiscard]] std::expected<void, IoError> rename(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return current_error();
        return {};
    }

    [[nodiscard]] std::expected<void, IoError> remove(const std::filesystem::path& path) override {
        if (::unlink(path.c_str()) != 0)
            return current_error();
        return {};
    }

    [[nodiscard]] std::expected<void, IoError> sync_directory(
        const std::filesystem::path& path) override {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0)
            return current_error();
        return {};
    }

    [[nodiscard]] std::expected<std::vector<std::string>, IoError> list(
        const std::filesystem::path& folder) override {
        std::error_code error;
        std::vector<std::string> names;
        // A failure to open the folder or to advance ends the loop through the error code, and the
        // check after it then discards the names gathered so far.
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            names.push_back(entry->path().filename().native());
        }
        if (error)
            return std::unexpected(IoError::from_errno(error.value()));
        return names;
    }

    [[nodiscard]] std::expected<std::uint64_t, IoError> available_space(
        const std::filesystem::path& path) override {
        struct statvfs info {};
        if (::statvfs(path.c_str(), &info) != 0)
            return current_error();
        // f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4096000 bytes. Both are
        // widened first, so the product is computed in 64 bits.
        return static_cast<std::uint64_t>(info.f_bavail) *
               static_cast<std::uint64_t>(info.f_frsize);
    }
};

}  // namespace

FileSystem& system_file_system() {
    static SystemFileSystem files;
    return files;
}

// For "/data/info.ini" in process 42 the first call gives "/data/.info.ini.part-42-0". Staying in
// the target's folder matters because rename cannot cross file systems.
std::filesystem::path temporary_name_for(const std::filesystem::path& target) {
    static std::atomic<std::uint64_t> counter = 0;
    // Hidden, and short enough that a name near the system's limit still has room for it.
    constexpr std::size_t kKeptNameBytes = 200;
    std::string name = ".";
    name += target.filename().native().substr(0, kKeptNameBytes);
    name += ".part-";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    return target.parent_path() / name;
}

std::expected<void, IoError> replace_file(FileSystem& files, const std::filesystem::path& path,
                                          std::string_view bytes) {
    // Looked up before anything is created, so that a failure here leaves nothing to clean up. A
    // missing file is no failure: the result is then empty and the mode step is skipped.
    auto existing = files.status(path);
    if (!existing)
        return std::unexpected(existing.error());
    const std::filesystem::path temporary = temporary_name_for(path);
    auto file = files.create(temporary, Creation::Exclusive);
    if (!file)
        return std::unexpected(file.error());
    auto written = [&]() -> std::expected<void, IoError> {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        if (auto result = (*file)->write(std::span(data, bytes.size())); !result)
            return result;
        if (*existing && (*existing)->type == S_IFREG) {
            if (auto result = (*file)->set_mode((*existing)->permissions); !result)
                return result;
        }
        // The sync precedes the rename, because otherwise a crash could leave the final name on
        // contents that never reached the disk. It follows set_mode so that the mode is flushed
        // too.
        if (auto result = (*file)->sync(); !result)
            return result;
        if (auto result = (*file)->close(); !result)
            return result;
        return files.rename(temporary, path);
    }();
    if (!written) {
        (void)files.remove(temporary);  // the failure above is what the caller must hear
        return written;
    }
    const std::filesystem::path folder = path.parent_path();
    // By now path already holds the new bytes, so an error from here means that the rename may not
    // survive a crash, not that the old file is still there. A bare file name has an empty parent
    // path, hence the ".".
    return files.sync_directory(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace logic::files
