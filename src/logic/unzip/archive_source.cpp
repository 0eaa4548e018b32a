#include "logic/unzip/archive_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace logic::unzip {

ArchiveSource::~ArchiveSource() = default;

std::expected<FileSource, IoError> FileSource::open(const std::filesystem::path& path) {
    // Without waiting: a FIFO would hold the open until someone wrote to it (a regular file
    // ignores O_NONBLOCK).
    files::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd && errno == ENXIO)  // a socket, a device without its driver
        return std::unexpected(files::not_a_regular_file());
    if (!fd)
        return std::unexpected(IoError::from_current_errno());
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(IoError::from_current_errno());
    // A directory opens fine for reading but cannot be read; say so now. Nor can a FIFO, a
    // socket or a device be read as an archive is, at any offset.
    if (S_ISDIR(status.st_mode))
        return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(files::not_a_regular_file());
    return FileSource(std::move(fd), static_cast<std::uint64_t>(status.st_size));
}

std::expected<std::size_t, IoError> FileSource::read_at(std::uint64_t offset,
                                                        std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd_.get(), buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_current_errno());
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<std::size_t, IoError> MemorySource::read_at(std::uint64_t offset,
                                                          std::span<std::uint8_t> buffer) {
    if (offset >= bytes_.size())
        return 0;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes_.size() - offset));
    if (n > 0)
        std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
}

}  // namespace logic::unzip
