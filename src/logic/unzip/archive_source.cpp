/*
 * Reads archive bytes at absolute offsets, with pread from a descriptor or by a bounded copy from
 * memory; neither moves a shared position, so threads can read one source at once.
 */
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
    // Nor can a FIFO, a socket or a device be read as an archive is, at any offset.
    auto file = files::open_regular_file(path);
    if (!file)
        return std::unexpected(file.error());
    return FileSource(std::move(file->fd), file->size);
}

std::expected<std::size_t, IoError> FileSource::read_at(std::uint64_t offset,
                                                        std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // One call may return less than asked: after 3 of 10 bytes at offset 100, the next asks
        // for 7 at 103.
        const ssize_t n = ::pread(fd_.get(), buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_current_errno());
        }
        // The file ends here, even if it shrank since it was opened: the short count is returned,
        // not an error.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<std::size_t, IoError> MemorySource::read_at(std::uint64_t offset,
                                                          std::span<std::uint8_t> buffer) {
    // Must come before the subtraction below, which is unsigned and would wrap for an offset past
    // the end.
    if (offset >= bytes_.size())
        return 0;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes_.size() - offset));
    // An empty buffer may have a null pointer, which memcpy does not allow.
    if (n > 0)
        std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
}

}  // namespace logic::unzip
