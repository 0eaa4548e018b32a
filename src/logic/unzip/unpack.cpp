#include "logic/unzip/unpack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "app/text.hpp"
#include "logic/files.hpp"
#include "logic/unzip/entry_decoder.hpp"
#include "logic/unzip/entry_name.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace logic::unzip {
namespace {

class FileSink : public ByteSink {
  public:
    explicit FileSink(int fd) : fd_(fd) {}
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
        return files::write_all(fd_, bytes);
    }

    bool can_restart() const override { return true; }

    std::expected<void, IoError> restart() override {
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
            return std::unexpected(IoError::from_current_errno());
        return {};
    }

    std::expected<void, IoError> close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            return std::unexpected(IoError::from_current_errno());
        }
        return {};
    }

  private:
    int fd_;
};

std::expected<void, IoError> check_method(const ZipEntry& entry) {
    if (entry.is_encrypted()) {
        return std::unexpected(
            IoError::other("Unsupported Zip archive: Encrypted files are not supported"));
    }
    switch (static_cast<Method>(entry.method)) {
        case Method::Stored:
        case Method::Deflate:
        case Method::Bzip2:
            return {};
    }
    return std::unexpected(
        IoError::other("Unsupported Zip archive: Compression method not supported"));
}

// The directory part of a name, without the trailing "/" of a directory entry: "" for a
// top-level name.
std::string_view parent_of(std::string_view name) {
    while (name.ends_with('/'))
        name.remove_suffix(1);
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

class Unpacker {
  public:
    Unpacker(ArchiveSource& archive, const std::filesystem::path& destination)
        : archive_(archive), destination_(destination) {}

    std::expected<void, IoError> unpack_entry(const ZipEntry& entry, std::string_view name,
                                              UnpackCounts& counts) {
        auto parent = create_parent(parent_of(name));
        if (!parent)
            return parent;
        if (name.ends_with('/')) {
            ++counts.directories;
            return {};
        }
        const std::filesystem::path target = destination_ / name;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return std::unexpected(IoError::from_current_errno());
        FileSink sink(fd);
        auto decoded = decoder_.decode(archive_, entry, sink);
        auto closed = sink.close();
        if (!decoded)
            return decoded;
        if (!closed)
            return closed;
        ++counts.files;
        return {};
    }

  private:
    std::expected<void, IoError> create_parent(std::string_view relative) {
        // Packages list many files per folder: skip the work when the folder was just made.
        if (created_ && relative == last_parent_)
            return {};
        std::error_code error;
        std::filesystem::create_directories(destination_ / relative, error);
        if (error)
            return std::unexpected(IoError::from_errno(error.value()));
        created_ = true;
        last_parent_.assign(relative);
        return {};
    }

    ArchiveSource& archive_;
    const std::filesystem::path& destination_;
    EntryDecoder decoder_;
    bool created_ = false;
    std::string last_parent_;
};

}  // namespace

std::expected<UnpackCounts, IoError> unpack(ArchiveSource& archive,
                                            const std::filesystem::path& destination,
                                            std::size_t strip) {
    auto entries = read_entries(archive);
    if (!entries)
        return std::unexpected(entries.error());
    Unpacker unpacker(archive, destination);
    UnpackCounts counts;
    for (const ZipEntry& entry : *entries) {
        auto supported = check_method(entry);
        if (!supported)
            return std::unexpected(supported.error());
        if (auto reason = unsafe_name_reason(entry.name)) {
            return std::unexpected(IoError::other("Invalid Zip archive: Entry name " +
                                                  app::quoted(entry.name) + " " + *reason));
        }
        const auto name = strip_components(entry.name, strip);
        if (!name)
            continue;
        auto unpacked = unpacker.unpack_entry(entry, *name, counts);
        if (!unpacked)
            return std::unexpected(unpacked.error());
    }
    return counts;
}

}  // namespace logic::unzip
