#include "logic/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "app/output.hpp"

namespace logic::files {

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

void FileDescriptor::reset() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

std::expected<void, IoError> FileDescriptor::close() {
    const int fd = release();
    // Linux releases the descriptor even when close() reports EINTR: never retry it.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return std::unexpected(IoError::from_current_errno());
    return {};
}

WritableFile::~WritableFile() = default;
ReadableFile::~ReadableFile() = default;
HeldFile::~HeldFile() = default;
FileSystemSync::~FileSystemSync() = default;
FileSystem::~FileSystem() = default;

namespace {

[[nodiscard]] std::unexpected<IoError> current_error() {
    return std::unexpected(IoError::from_current_errno());
}

[[nodiscard]] std::expected<std::optional<FileStatus>, IoError> status_at(int directory,
                                                                          const char* path,
                                                                          Links links) {
    struct stat info {};
    const int flags = links == Links::DoNotFollow ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(directory, path, &info, flags) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return current_error();
    }
    return FileStatus{static_cast<mode_t>(info.st_mode & S_IFMT),
                      static_cast<mode_t>(info.st_mode & 07777),
                      static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::uint64_t>(info.st_blocks) * 512,
                      static_cast<std::uint64_t>(info.st_nlink),
                      static_cast<std::uint64_t>(info.st_dev)};
}

class SystemFile : public WritableFile {
  public:
    explicit SystemFile(FileDescriptor fd) : fd_(std::move(fd)) {}

    [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
        const int error = app::write_all(
            fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (error != 0)
            return std::unexpected(IoError::from_errno(error));
        unstarted_ += bytes.size();
        if (unstarted_ >= kWriteBackStep) {
            // The disk starts on what was written while the next bytes are decoded, instead of
            // all at once when the install makes its files durable. Only a hint: a failure here
            // is one that the sync will report.
            (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            unstarted_ = 0;
        }
        return {};
    }

    [[nodiscard]] std::expected<void, IoError> truncate() override {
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
    static constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;

    FileDescriptor fd_;
    std::uint64_t unstarted_ = 0;  // bytes written since the disk was last asked to start
};

class SystemReadableFile : public ReadableFile {
  public:
    explicit SystemReadableFile(FileDescriptor fd) : fd_(std::move(fd)) {}

    [[nodiscard]] std::expected<std::size_t, IoError> read(
        std::span<std::uint8_t> buffer) override {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t count = ::read(fd_.get(), buffer.data() + done, buffer.size() - done);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return current_error();
            if (count == 0)
                break;
            done += static_cast<std::size_t>(count);
        }
        return done;
    }

  private:
    FileDescriptor fd_;
};

// An O_PATH descriptor: it holds the inode without opening the file for anything.
class SystemHeldFile : public HeldFile {
  public:
    SystemHeldFile(FileDescriptor fd, std::uint64_t allocated)
        : fd_(std::move(fd)), allocated_(allocated) {}

    std::uint64_t allocated() const override { return allocated_; }

  private:
    FileDescriptor fd_;
    std::uint64_t allocated_;
};

// syncfs() on a descriptor reports the write-back errors of its file system since the
// descriptor was opened: it is opened before the writes, and kept.
class SystemFileSystemSync : public FileSystemSync {
  public:
    explicit SystemFileSystemSync(FileDescriptor fd) : fd_(std::move(fd)) {}

    [[nodiscard]] std::expected<void, IoError> sync() override {
        if (::syncfs(fd_.get()) != 0)
            return current_error();
        return {};
    }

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
        // The updater's own files are never opened through a link: one planted there would
        // make the updater write wherever it points.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
        switch (creation) {
            case Creation::Truncate:
                flags |= O_TRUNC;
                break;
            case Creation::Exclusive: {
                // Only a new file opens: whatever takes the name (a link, a FIFO) is EEXIST.
                FileDescriptor fd(::open(path.c_str(), flags | O_EXCL, 0666));
                if (!fd)
                    return current_error();
                return std::make_unique<SystemFile>(std::move(fd));
            }
            case Creation::Append:
                flags |= O_APPEND;
                break;
        }
        auto fd = open_own_file(path, flags);
        if (!fd)
            return std::unexpected(fd.error());
        return std::make_unique<SystemFile>(std::move(*fd));
    }

    [[nodiscard]] std::expected<std::optional<std::string>, IoError> read(
        const std::filesystem::path& path, Links links) override {
        auto file = open_regular_file(path, links == Links::DoNotFollow ? O_NOFOLLOW : 0);
        if (!file) {
            if (file.error().os_code() == ENOENT)
                return std::nullopt;
            return std::unexpected(file.error());
        }
        const FileDescriptor& fd = file->fd;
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

    [[nodiscard]] std::expected<std::unique_ptr<ReadableFile>, IoError> open_for_reading(
        const std::filesystem::path& path) override {
        // O_NOATIME keeps the file's times, and the inode clean, but only its owner may ask
        // for it.
        auto file = open_regular_file(path, O_NOFOLLOW | O_NOATIME);
        if (!file && file.error().os_code() == EPERM)
            file = open_regular_file(path, O_NOFOLLOW);
        if (!file)
            return std::unexpected(file.error());
        return std::make_unique<SystemReadableFile>(std::move(file->fd));
    }

    [[nodiscard]] std::expected<std::unique_ptr<HeldFile>, IoError> hold(
        const std::filesystem::path& path) override {
        FileDescriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!fd || ::fstat(fd.get(), &info) != 0)
            return current_error();
        return std::make_unique<SystemHeldFile>(std::move(fd),
                                                static_cast<std::uint64_t>(info.st_blocks) * 512);
    }

    [[nodiscard]] std::expected<std::optional<FileStatus>, IoError> status(
        const std::filesystem::path& path) override {
        return status_at(AT_FDCWD, path.c_str(), Links::Follow);
    }

    [[nodiscard]] std::expected<std::optional<FileStatus>, IoError> symlink_status(
        const std::filesystem::path& path) override {
        return status_at(AT_FDCWD, path.c_str(), Links::DoNotFollow);
    }

    std::vector<std::expected<std::optional<FileStatus>, IoError>> statuses_below(
        const std::filesystem::path& folder, std::span<const std::string_view> names) override {
        std::vector<std::expected<std::optional<FileStatus>, IoError>> statuses;
        statuses.reserve(names.size());
        const FileDescriptor directory(
            ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int error = errno;
        std::string name;
        for (const std::string_view relative : names) {
            if (!directory) {
                // Below a folder that is not there, nothing is.
                if (error == ENOENT)
                    statuses.emplace_back(std::nullopt);
                else
                    statuses.emplace_back(std::unexpected(IoError::from_errno(error)));
                continue;
            }
            name.assign(relative);
            statuses.push_back(status_at(directory.get(), name.c_str(), Links::DoNotFollow));
        }
        return statuses;
    }

    [[nodiscard]] std::expected<void, IoError> set_mode(const std::filesystem::path& path,
                                                        mode_t mode) override {
        // The C library checks, on a descriptor of the name itself, that it is no link, and
        // changes that very file: a link swapped in meanwhile is not followed either.
        if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
            return {};
        if (errno != EOPNOTSUPP)
            return current_error();
        // Refused for a link; or, without /proc to reach the file through its descriptor, for
        // any file: then the name is looked at first.
        const auto status = symlink_status(path);
        if (!status)
            return std::unexpected(status.error());
        if (*status && (*status)->type == S_IFLNK)
            return std::unexpected(IoError::from_errno(ELOOP));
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

    [[nodiscard]] std::expected<void, IoError> remove_tree(
        const std::filesystem::path& path) override {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error)
            return std::unexpected(IoError::from_errno(error.value()));
        return {};
    }

    [[nodiscard]] std::expected<void, IoError> check_writable(
        const std::filesystem::path& folder) override {
        // The effective IDs decide, as for the writes that follow; a read-only mount is refused
        // even for root, who passes every permission bit.
        if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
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
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            names.push_back(entry->path().filename().native());
        }
        if (error)
            return std::unexpected(IoError::from_errno(error.value()));
        return names;
    }

    [[nodiscard]] std::expected<std::unique_ptr<FileSystemSync>, IoError> sync_later(
        const std::filesystem::path& path) override {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd)
            return current_error();
        return std::make_unique<SystemFileSystemSync>(std::move(fd));
    }

    [[nodiscard]] std::expected<void, IoError> walk(
        const std::filesystem::path& folder,
        const std::function<void(const std::filesystem::path&, EntryKind)>& visit) override {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::recursive_directory_iterator entry(
            folder, fs::directory_options::skip_permission_denied, error);
        for (const fs::recursive_directory_iterator end; !error && entry != end;
             entry.increment(error)) {
            // The folder's own word for the name's kind, without a look at the file itself.
            std::error_code unknown;
            const fs::file_type type = entry->symlink_status(unknown).type();
            EntryKind kind = EntryKind::Other;
            if (type == fs::file_type::regular)
                kind = EntryKind::File;
            else if (type == fs::file_type::directory)
                kind = EntryKind::Directory;
            else if (type == fs::file_type::symlink)
                kind = EntryKind::Link;
            visit(entry->path().lexically_relative(folder), kind);
        }
        if (error)
            return std::unexpected(IoError::from_errno(error.value()));
        return {};
    }

    [[nodiscard]] std::expected<SpaceInfo, IoError> space(
        const std::filesystem::path& path) override {
        struct statvfs info {};
        if (::statvfs(path.c_str(), &info) != 0)
            return current_error();
        const auto block = static_cast<std::uint64_t>(info.f_frsize);
        SpaceInfo space;
        space.block_size = block == 0 ? 1 : block;
        space.total = static_cast<std::uint64_t>(info.f_blocks) * block;
        space.available = static_cast<std::uint64_t>(info.f_bavail) * block;
        // A file system with no fixed number of inodes (btrfs) reports none at all.
        if (info.f_files != 0)
            space.available_inodes = static_cast<std::uint64_t>(info.f_favail);
        return space;
    }
};

}  // namespace

FileSystem& system_file_system() {
    static SystemFileSystem files;
    return files;
}

[[nodiscard]] IoError not_a_regular_file() {
    return IoError::other("Not a regular file");
}

std::expected<FileDescriptor, IoError> open_own_file(const std::filesystem::path& path, int flags) {
    // O_NONBLOCK makes a FIFO or a device answer at once. What is not a regular file: a link
    // (ELOOP under O_NOFOLLOW), a FIFO without a reader or a socket (ENXIO), a FIFO with one or
    // a device (opened).
    for (int attempt = 1;; ++attempt) {
        FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
        if (fd) {
            struct stat info {};
            if (::fstat(fd.get(), &info) != 0)
                return current_error();
            if (S_ISREG(info.st_mode))
                return fd;
        } else if (errno != ELOOP && errno != ENXIO) {
            return current_error();
        }
        // Something keeps coming back in the file's place: give up rather than loop.
        if (attempt == 2)
            return std::unexpected(not_a_regular_file());
        fd.reset();
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return current_error();
    }
}

std::uint64_t SpaceInfo::reserve() const {
    constexpr std::uint64_t kLargestReserve = std::uint64_t{64} << 20;
    return std::min(total / 100, kLargestReserve);
}

std::uint64_t SpaceInfo::in_blocks(std::uint64_t bytes) const {
    if (block_size <= 1 || bytes % block_size == 0)
        return bytes;
    const std::uint64_t blocks = bytes / block_size + 1;
    if (blocks > std::numeric_limits<std::uint64_t>::max() / block_size)
        return std::numeric_limits<std::uint64_t>::max();
    return blocks * block_size;
}

namespace {

constexpr std::string_view kTemporaryMark = ".part-";
// Hidden, and short enough that a name near the system's limit still has room for the rest.
constexpr std::size_t kKeptNameBytes = 200;

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::filesystem::path temporary_name_for(const std::filesystem::path& target) {
    static std::atomic<std::uint64_t> counter = 0;
    std::string name = ".";
    name += target.filename().native().substr(0, kKeptNameBytes);
    name += kTemporaryMark;
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    return target.parent_path() / name;
}

bool is_temporary_name(std::string_view name) {
    // "." NAME ".part-" PID "-" N, read from the end: NAME may itself hold ".part-".
    const std::size_t last_dash = name.rfind('-');
    if (last_dash == std::string_view::npos || !all_digits(name.substr(last_dash + 1)))
        return false;
    const std::string_view front = name.substr(0, last_dash);
    const std::size_t mark = front.rfind(kTemporaryMark);
    if (mark == std::string_view::npos || !all_digits(front.substr(mark + kTemporaryMark.size())))
        return false;
    const std::string_view kept = front.substr(0, mark);
    return kept.size() >= 2 && kept.size() <= kKeptNameBytes + 1 && kept.front() == '.';
}

std::expected<Temporary, IoError> create_temporary(FileSystem& files,
                                                   const std::filesystem::path& target) {
    // Each try takes the next number, so a run of leftovers ends soon; a limit keeps a folder
    // that refuses every name (or a bug) from looping for ever.
    constexpr int kTries = 100;
    for (int attempt = 1;; ++attempt) {
        std::filesystem::path path = temporary_name_for(target);
        auto file = files.create(path, Creation::Exclusive);
        if (file)
            return Temporary{std::move(path), std::move(*file)};
        if (file.error().os_code() != EEXIST || attempt == kTries)
            return std::unexpected(file.error());
    }
}

void remove_leftover_temporaries_of(FileSystem& files, const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    const auto names = files.list(folder);
    if (!names)
        return;
    std::string front = ".";
    front += path.filename().native().substr(0, kKeptNameBytes);
    front += kTemporaryMark;
    for (const std::string& name : *names) {
        if (name.starts_with(front) && is_temporary_name(name))
            (void)files.remove(folder / name);  // one that stays is only space
    }
}

std::expected<RegularFile, IoError> open_regular_file(const std::filesystem::path& path,
                                                      int flags) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags));
    if (!fd && errno == ENXIO)  // a socket, a device without its driver
        return std::unexpected(not_a_regular_file());
    if (!fd)
        return current_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return current_error();
    // A folder opens fine for reading but cannot be read: say so now.
    if (S_ISDIR(info.st_mode))
        return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(not_a_regular_file());
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

bool write_anew(FileSystem& files, const std::filesystem::path& path, std::string_view bytes) {
    (void)files.remove(path);  // one that stays makes the create below fail
    auto file = files.create(path, Creation::Exclusive);
    if (!file)
        return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (!(*file)->write(std::span(data, bytes.size())) || !(*file)->close()) {
        (void)files.remove(path);  // a file cut short would be read as a whole one
        return false;
    }
    return true;
}

std::expected<void, IoError> replace_file(FileSystem& files, const std::filesystem::path& path,
                                          std::string_view bytes) {
    auto existing = files.status(path);
    if (!existing)
        return std::unexpected(existing.error());
    auto temporary = create_temporary(files, path);
    if (!temporary)
        return std::unexpected(temporary.error());
    WritableFile& file = *temporary->file;
    auto written = [&]() -> std::expected<void, IoError> {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        if (auto result = file.write(std::span(data, bytes.size())); !result)
            return result;
        if (*existing && (*existing)->type == S_IFREG) {
            if (auto result = file.set_mode((*existing)->permissions); !result)
                return result;
        }
        if (auto result = file.sync(); !result)
            return result;
        if (auto result = file.close(); !result)
            return result;
        return files.rename(temporary->path, path);
    }();
    if (!written) {
        (void)files.remove(temporary->path);  // the failure above is what the caller must hear
        return written;
    }
    const std::filesystem::path folder = path.parent_path();
    return files.sync_directory(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace logic::files
