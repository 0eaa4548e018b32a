// Unpacks one archive through the library with one way of making its files durable, for
// bench/durability.
//   durability_driver none|fsync|range-fsync|syncfs|range-syncfs|stream-syncfs ARCHIVE DESTINATION
// Prints "seconds=S": the unpack step's time, its durability included.
//
// The ways (the unpack asks for durability once per file system, at its end, through the
// FileSystemSync it took before writing there):
//   none          nothing is made durable (the unpack as it was before)
//   fsync         each file is fsync'ed before it is closed and renamed; at the end every folder
//                 written into is fsync'ed
//   range-fsync   each file's write-back is started (sync_file_range) when it is closed; at the
//                 end each file is opened again and fsync'ed, then every folder
//   syncfs        one syncfs of the file system at the end
//   range-syncfs  write-back started at each close, then one syncfs at the end
//   stream-syncfs write-back started after every 8 MiB written to a file, then one syncfs at
//                 the end (what the program does)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/output.hpp"
#include "logic/base/files.hpp"
#include "logic/base/forwarding_file_system.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/unpack.hpp"

namespace {

using logic::IoError;
using logic::files::FileDescriptor;
using Path = std::filesystem::path;
template <typename T>
using Result = std::expected<T, IoError>;

enum class Scheme { None, Fsync, RangeFsync, Syncfs, RangeSyncfs, StreamSyncfs };

std::unexpected<IoError> current_error() {
    return std::unexpected(IoError::from_current_errno());
}

Result<void> fsync_path(const Path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return current_error();
    return {};
}

class BenchFile : public logic::files::WritableFile {
  public:
    BenchFile(FileDescriptor fd, Scheme scheme) : fd_(std::move(fd)), scheme_(scheme) {}

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        const int error = app::write_all(
            fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (error != 0)
            return std::unexpected(IoError::from_errno(error));
        unstarted_ += bytes.size();
        if (scheme_ == Scheme::StreamSyncfs && unstarted_ >= (std::uint64_t{8} << 20)) {
            (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            unstarted_ = 0;
        }
        return {};
    }
    Result<void> truncate() override {
        if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
            return current_error();
        return {};
    }
    Result<void> set_mode(mode_t mode) override {
        if (::fchmod(fd_.get(), mode) != 0)
            return current_error();
        return {};
    }
    Result<void> sync() override {
        if (::fsync(fd_.get()) != 0)
            return current_error();
        return {};
    }
    Result<void> close() override {
        if (scheme_ == Scheme::Fsync && ::fsync(fd_.get()) != 0)
            return current_error();
        if ((scheme_ == Scheme::RangeFsync || scheme_ == Scheme::RangeSyncfs) &&
            ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
            return current_error();
        return fd_.close();
    }

  private:
    FileDescriptor fd_;
    Scheme scheme_;
    std::uint64_t unstarted_ = 0;
};

class BenchFileSystem : public logic::files::ForwardingFileSystem {
  public:
    explicit BenchFileSystem(Scheme scheme)
        : ForwardingFileSystem(logic::files::system_file_system()), scheme_(scheme) {}

    Result<std::unique_ptr<logic::files::WritableFile>> create(
        const Path& path, logic::files::Creation creation) override {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
        if (creation == logic::files::Creation::Exclusive)
            flags |= O_EXCL;
        else if (creation == logic::files::Creation::Truncate)
            flags |= O_TRUNC;
        else
            flags |= O_APPEND;
        FileDescriptor fd(::open(path.c_str(), flags, 0666));
        if (!fd)
            return current_error();
        return std::make_unique<BenchFile>(std::move(fd), scheme_);
    }
    Result<void> rename(const Path& from, const Path& to) override {
        auto renamed = real().rename(from, to);
        if (renamed) {
            folders_.insert(to.parent_path());
            if (scheme_ == Scheme::RangeFsync)
                files_.push_back(to);
        }
        return renamed;
    }
    Result<std::unique_ptr<logic::files::FileSystemSync>> sync_later(const Path& path) override {
        if (scheme_ == Scheme::Syncfs || scheme_ == Scheme::RangeSyncfs ||
            scheme_ == Scheme::StreamSyncfs)
            return real().sync_later(path);
        return std::make_unique<BenchSync>(*this);
    }

  private:
    // The way of the fsync schemes: every file (range-fsync) and folder written, one by one.
    class BenchSync : public logic::files::FileSystemSync {
      public:
        explicit BenchSync(BenchFileSystem& owner) : owner_(owner) {}

        Result<void> sync() override {
            if (owner_.scheme_ == Scheme::None)
                return {};
            for (const Path& file : owner_.files_) {
                if (auto synced = fsync_path(file); !synced)
                    return synced;
            }
            for (const Path& folder : owner_.folders_) {
                if (auto synced = real().sync_directory(folder); !synced)
                    return synced;
            }
            return {};
        }

      private:
        BenchFileSystem& owner_;
    };

    static logic::files::FileSystem& real() { return logic::files::system_file_system(); }

    Scheme scheme_;
    std::set<Path> folders_;   // written into, to be synced at the end
    std::vector<Path> files_;  // written, to be synced at the end (range-fsync)
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: %s none|fsync|range-fsync|syncfs|range-syncfs|stream-syncfs "
                     "ARCHIVE DEST\n",
                     argv[0]);
        return 2;
    }
    const std::string_view name = argv[1];
    Scheme scheme = Scheme::None;
    if (name == "fsync")
        scheme = Scheme::Fsync;
    else if (name == "range-fsync")
        scheme = Scheme::RangeFsync;
    else if (name == "syncfs")
        scheme = Scheme::Syncfs;
    else if (name == "range-syncfs")
        scheme = Scheme::RangeSyncfs;
    else if (name == "stream-syncfs")
        scheme = Scheme::StreamSyncfs;
    else if (name != "none") {
        std::fprintf(stderr, "unknown way %s\n", argv[1]);
        return 2;
    }
    BenchFileSystem files(scheme);
    const auto start = std::chrono::steady_clock::now();
    auto source = logic::unzip::FileSource::open(argv[2]);
    if (!source) {
        std::fprintf(stderr, "open failed: %s\n", source.error().message().c_str());
        return 1;
    }
    auto result = logic::unzip::unpack(*source, argv[3], files);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "unpack failed: %s\n", result.error().message().c_str());
        return 1;
    }
    std::printf("seconds=%.4f files=%llu\n", elapsed.count(),
                static_cast<unsigned long long>(result->files));
    return 0;
}
