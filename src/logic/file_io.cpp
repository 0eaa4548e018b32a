/*
 * Writes a whole buffer to a descriptor with as many write() calls as it takes.
 */
#include "logic/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace logic {

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    // After a short write the span keeps just the rest: 100 bytes with 60 written leaves 40 for
    // the next call. Empty input makes no call and succeeds.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_current_errno());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace logic
