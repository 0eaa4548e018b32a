#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "logic/base/files.hpp"
#include "logic/base/io_error.hpp"

namespace logic::unzip {

// Random-access reading of a zip archive: a file on disk or bytes already in memory.
// An unpack reads one source from several threads at once, so a source keeps no read position:
// read_at() and contiguous() must be safe to call concurrently.
class ArchiveSource {
  public:
    virtual ~ArchiveSource();

    virtual std::uint64_t size() const = 0;
    // Reads up to buffer.size() bytes at `offset`; fewer only at the end of the archive (0 at or
    // past it). A failure is the operating system's error.
    [[nodiscard]] virtual std::expected<std::size_t, IoError> read_at(
        std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
    // The whole archive as one contiguous range when it is held in memory, so that entries can
    // be decoded in place without copying; nothing for sources that must be read.
    virtual std::optional<std::span<const std::uint8_t>> contiguous() const { return std::nullopt; }
};

// An open file, read with positioned reads (the file offset is never moved). Owns its
// descriptor and closes it.
class FileSource : public ArchiveSource {
  public:
    // Opens the regular file at `path` (links followed), never waiting: a directory fails with
    // EISDIR, a FIFO, socket or device at once with "Not a regular file".
    [[nodiscard]] static std::expected<FileSource, IoError> open(const std::filesystem::path& path);

    std::uint64_t size() const override { return size_; }
    [[nodiscard]] std::expected<std::size_t, IoError> read_at(
        std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  private:
    FileSource(files::FileDescriptor fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

    files::FileDescriptor fd_;
    std::uint64_t size_ = 0;
};

// Bytes in memory, read without copying them: archives that tests, benchmarks and fuzzing hold
// (the program reads its package from the file). The bytes must outlive the source.
class MemorySource : public ArchiveSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t size() const override { return bytes_.size(); }
    [[nodiscard]] std::expected<std::size_t, IoError> read_at(
        std::uint64_t offset, std::span<std::uint8_t> buffer) override;
    std::optional<std::span<const std::uint8_t>> contiguous() const override { return bytes_; }

  private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace logic::unzip
