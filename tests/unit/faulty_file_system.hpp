#pragma once

// A file system for tests that does the real work on the real one and, on request, fails or
// "crashes" at a chosen operation, in the manner of a fault-injecting environment:
//  - fail_write(n, error): the n-th write (counted from 1) fails with that error number,
//    as a full disk (ENOSPC) or a broken device (EIO) would, after writing nothing;
//  - crash_at(n, Cut::Kill): the n-th operation that changes anything throws SimulatedCrash
//    before it happens, as if the process had been killed there. What is on disk stays as it is.
//  - crash_at(n, Cut::PowerLoss): the same, but the machine goes off: what was not yet durable
//    is lost, as a journaling file system may lose it. A file's data written since its last sync
//    is cut off (a new file is left empty), unless the whole file system was synced since; a
//    name created, renamed over or removed in a folder that was not synced since (nor the whole
//    file system) comes back as it was, with the file it named. Folders themselves survive.
// Every changing operation is logged as "verb path", so that tests can check the order; files
// opened for reading are listed apart, and may be opened from several threads at once. After a
// crash every changing operation fails with EIO and does nothing, as nothing runs any more.
//
// Syncing the whole file system is only modelled: the real one is not synced, so that tests do
// not wait for other programs' writes to reach the disk.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logic/base/files.hpp"
#include "temp_dir.hpp"

namespace test_support {

struct SimulatedCrash {
    std::size_t operation;
};

enum class Cut { Kill, PowerLoss };

class FaultyFileSystem : public logic::files::FileSystem {
  public:
    using IoError = logic::IoError;
    template <typename T>
    using Result = std::expected<T, IoError>;

    void fail_write(std::size_t nth, int error_number) {
        failing_write_ = nth;
        write_error_ = error_number;
    }
    void crash_at(std::size_t nth, Cut cut = Cut::Kill) {
        crash_at_ = nth;
        cut_ = cut;
    }
    // The machine goes off now (see Cut::PowerLoss); nothing changes the disk any more.
    void power_off() {
        if (dead_)
            return;
        lose_power();
        dead_ = true;
    }
    // Every write to a file whose path ends with `suffix` fails with that error number.
    void fail_writes_to(std::string suffix, int error_number) {
        failing_suffix_ = std::move(suffix);
        write_error_ = error_number;
    }

    // Changing operations done so far (the crashing one not counted).
    std::size_t operations() const { return operations_; }
    std::size_t writes() const { return writes_; }
    const std::vector<std::string>& log() const { return log_; }
    // The files read whole so far, in order (reads change nothing and are not in the log).
    const std::vector<std::string>& reads() const { return reads_; }
    // The files opened for reading so far, in no particular order.
    std::vector<std::string> opened_for_reading() const {
        const std::lock_guard lock(opened_mutex_);
        return opened_for_reading_;
    }
    // Every file opened for reading whose path ends with `suffix` fails with that error number.
    void fail_reads_of(std::string suffix, int error_number) {
        failing_read_suffix_ = std::move(suffix);
        read_error_ = error_number;
    }

    Result<void> create_directories(const std::filesystem::path& path) override {
        if (auto alive = step("mkdir", path); !alive)
            return alive;
        return real().create_directories(path);
    }

    Result<std::unique_ptr<logic::files::WritableFile>> create(
        const std::filesystem::path& path, logic::files::Creation creation) override {
        if (auto alive = step("create", path); !alive)
            return std::unexpected(alive.error());
        const std::optional<std::uint64_t> before = size_of(path);
        auto file = real().create(path, creation);
        if (!file)
            return std::unexpected(file.error());
        std::shared_ptr<Inode> inode;
        if (!before) {
            inode = std::make_shared<Inode>(Inode{path, 0, 0, false});
            unsynced_names_.push_back({path.parent_path(), [path] {
                                           std::error_code ignored;
                                           std::filesystem::remove(path, ignored);
                                       }});
        } else {
            inode = inode_at(path, *before);
            if (creation == logic::files::Creation::Truncate)
                inode->truncated();
        }
        inodes_[path] = inode;
        return std::make_unique<File>(*this, path, std::move(inode), std::move(*file));
    }

    Result<std::optional<std::string>> read(const std::filesystem::path& path,
                                            logic::files::Links links) override {
        reads_.push_back(path.string());
        return real().read(path, links);
    }

    Result<std::unique_ptr<logic::files::ReadableFile>> open_for_reading(
        const std::filesystem::path& path) override {
        {
            const std::lock_guard lock(opened_mutex_);
            opened_for_reading_.push_back(path.string());
        }
        if (!failing_read_suffix_.empty() && path.native().ends_with(failing_read_suffix_))
            return std::unexpected(IoError::from_errno(read_error_));
        return real().open_for_reading(path);
    }

    // Holding changes nothing: not logged.
    Result<std::unique_ptr<logic::files::HeldFile>> hold(
        const std::filesystem::path& path) override {
        return real().hold(path);
    }

    Result<std::optional<logic::files::FileStatus>> status(
        const std::filesystem::path& path) override {
        return real().status(path);
    }

    Result<std::optional<logic::files::FileStatus>> symlink_status(
        const std::filesystem::path& path) override {
        return real().symlink_status(path);
    }

    std::vector<Result<std::optional<logic::files::FileStatus>>> statuses_below(
        const std::filesystem::path& folder, std::span<const std::string_view> names) override {
        ++statuses_asked_;
        return real().statuses_below(folder, names);
    }
    // How often statuses_below was called so far, from any thread.
    std::size_t statuses_asked() const { return statuses_asked_; }

    Result<void> set_mode(const std::filesystem::path& path, mode_t mode) override {
        if (auto alive = step("chmod", path); !alive)
            return alive;
        return real().set_mode(path, mode);
    }

    Result<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
        if (auto alive = step("rename", to); !alive)
            return alive;
        const std::optional<std::filesystem::path> replaced = stash(to);
        auto renamed = real().rename(from, to);
        if (!renamed) {
            unstash(to, replaced);
            return renamed;
        }
        move_inode(from, to);
        unsynced_names_.push_back({to.parent_path(), [from, to, replaced] {
                                       std::error_code ignored;
                                       std::filesystem::rename(to, from, ignored);
                                       if (replaced)
                                           std::filesystem::rename(*replaced, to, ignored);
                                   }});
        return {};
    }

    Result<void> remove(const std::filesystem::path& path) override {
        if (auto alive = step("remove", path); !alive)
            return alive;
        const std::optional<std::filesystem::path> removed = stash(path);
        auto done = real().remove(path);
        if (!done) {
            unstash(path, removed);
            return done;
        }
        if (removed) {
            unsynced_names_.push_back({path.parent_path(), [path, removed] {
                                           std::error_code ignored;
                                           std::filesystem::rename(*removed, path, ignored);
                                       }});
        }
        return {};
    }

    Result<void> remove_tree(const std::filesystem::path& path) override {
        if (auto alive = step("remove_tree", path); !alive)
            return alive;
        return real().remove_tree(path);
    }

    // The folder and everything below it refuse writes, as a read-only mount would (root passes
    // every permission bit, so the tests cannot make one with chmod).
    void make_read_only(std::filesystem::path folder) { read_only_.push_back(std::move(folder)); }
    Result<void> check_writable(const std::filesystem::path& folder) override {
        for (const std::filesystem::path& read_only : read_only_) {
            const auto inside = folder.lexically_relative(read_only);
            if (!inside.empty() && *inside.begin() != "..")
                return std::unexpected(IoError::from_errno(EROFS));
        }
        return real().check_writable(folder);
    }

    Result<void> sync_directory(const std::filesystem::path& path) override {
        if (auto alive = step("syncdir", path); !alive)
            return alive;
        auto synced = real().sync_directory(path);
        if (synced) {
            std::erase_if(unsynced_names_,
                          [&](const Unsynced& change) { return change.folder == path; });
        }
        return synced;
    }

    // Only the model: see the top of this file.
    Result<std::unique_ptr<logic::files::FileSystemSync>> sync_later(
        const std::filesystem::path& path) override {
        if (!std::filesystem::exists(path))
            return std::unexpected(IoError::from_errno(ENOENT));
        return std::make_unique<FileSystemSync>(*this, path);
    }

    Result<std::vector<std::string>> list(const std::filesystem::path& folder) override {
        return real().list(folder);
    }

    Result<void> walk(const std::filesystem::path& folder,
                      const std::function<void(const std::filesystem::path&,
                                               logic::files::EntryKind)>& visit) override {
        return real().walk(folder, visit);
    }

    // Pretends the disk has only this much room, which every byte written from then on takes
    // from (nothing gives it back); the reserve is then 1 % of `total`, files take whole blocks
    // of `block_size` bytes, and without `inodes` their number is not limited.
    void limit_space(std::uint64_t available, std::uint64_t total, std::uint64_t block_size = 1,
                     std::optional<std::uint64_t> inodes = std::nullopt) {
        space_ = logic::files::SpaceInfo{block_size, total, available, inodes};
        written_since_limit_ = 0;
    }
    // ... with no reserve and no blocks to round to: only the bytes count.
    void limit_space(std::uint64_t available) { limit_space(available, 0); }
    Result<logic::files::SpaceInfo> space(const std::filesystem::path& path) override {
        if (!space_)
            return real().space(path);
        logic::files::SpaceInfo space = *space_;
        space.available -= std::min(space.available, written_since_limit_);
        return space;
    }

  private:
    // A file written through this file system, wherever its name now is: how much of it would
    // survive the machine going off.
    struct Inode {
        std::filesystem::path path;
        std::uint64_t size = 0;
        std::uint64_t synced = 0;  // bytes from the start that are durable
        bool dirty = false;

        void truncated() {
            size = 0;
            synced = 0;
            dirty = true;
        }
        void synced_now() {
            synced = size;
            dirty = false;
        }
    };

    // A change to a folder's names that is lost unless the folder (or everything) is synced.
    struct Unsynced {
        std::filesystem::path folder;
        std::function<void()> undo;
    };

    class FileSystemSync : public logic::files::FileSystemSync {
      public:
        FileSystemSync(FaultyFileSystem& owner, std::filesystem::path path)
            : owner_(owner), path_(std::move(path)) {}

        Result<void> sync() override {
            if (auto alive = owner_.step("syncfs", path_); !alive)
                return alive;
            owner_.unsynced_names_.clear();
            for (auto& [name, inode] : owner_.inodes_)
                inode->synced_now();
            return {};
        }

      private:
        FaultyFileSystem& owner_;
        std::filesystem::path path_;
    };

    class File : public logic::files::WritableFile {
      public:
        File(FaultyFileSystem& owner, std::filesystem::path path, std::shared_ptr<Inode> inode,
             std::unique_ptr<logic::files::WritableFile> real)
            : owner_(owner),
              path_(std::move(path)),
              inode_(std::move(inode)),
              real_(std::move(real)) {}

        Result<void> write(std::span<const std::uint8_t> bytes) override {
            if (auto alive = owner_.step("write", path_); !alive)
                return alive;
            if (++owner_.writes_ == owner_.failing_write_ ||
                (!owner_.failing_suffix_.empty() &&
                 path_.native().ends_with(owner_.failing_suffix_)))
                return std::unexpected(IoError::from_errno(owner_.write_error_));
            auto written = real_->write(bytes);
            if (written) {
                inode_->size += bytes.size();
                inode_->dirty = true;
                owner_.written_since_limit_ += bytes.size();
            }
            return written;
        }
        Result<void> truncate() override {
            if (auto alive = owner_.step("truncate", path_); !alive)
                return alive;
            inode_->truncated();
            return real_->truncate();
        }
        Result<void> set_mode(mode_t mode) override {
            if (auto alive = owner_.step("fchmod", path_); !alive)
                return alive;
            return real_->set_mode(mode);
        }
        Result<void> sync() override {
            if (auto alive = owner_.step("sync", path_); !alive)
                return alive;
            auto synced = real_->sync();
            if (synced)
                inode_->synced_now();
            return synced;
        }
        Result<void> close() override {
            if (auto alive = owner_.step("close", path_); !alive)
                return alive;
            return real_->close();
        }

      private:
        FaultyFileSystem& owner_;
        std::filesystem::path path_;
        std::shared_ptr<Inode> inode_;
        std::unique_ptr<logic::files::WritableFile> real_;
    };

    static logic::files::FileSystem& real() { return logic::files::system_file_system(); }

    Result<void> step(const char* verb, const std::filesystem::path& path) {
        if (dead_)
            return std::unexpected(IoError::from_errno(EIO));
        if (operations_ + 1 == crash_at_) {
            if (cut_ == Cut::PowerLoss)
                lose_power();
            dead_ = true;
            throw SimulatedCrash{operations_ + 1};
        }
        ++operations_;
        log_.push_back(std::string(verb) + " " + path.string());
        return {};
    }

    // What the disk holds once the machine is back on.
    void lose_power() {
        for (const auto& [name, inode] : inodes_) {
            if (inode->dirty &&
                ::truncate(inode->path.c_str(), static_cast<off_t>(inode->synced)) != 0 &&
                errno != ENOENT) {
                std::abort();  // the model could not be applied: the test would mean nothing
            }
        }
        for (auto change = unsynced_names_.rbegin(); change != unsynced_names_.rend(); ++change)
            change->undo();
        unsynced_names_.clear();
        inodes_.clear();
    }

    std::optional<std::uint64_t> size_of(const std::filesystem::path& path) const {
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
            return std::nullopt;
        const auto size = std::filesystem::file_size(path, error);
        return error ? 0 : size;
    }

    // The file at `path` as the model knows it; one that was there before is wholly durable.
    std::shared_ptr<Inode> inode_at(const std::filesystem::path& path, std::uint64_t size) {
        if (const auto known = inodes_.find(path); known != inodes_.end())
            return known->second;
        return std::make_shared<Inode>(Inode{path, size, size, false});
    }

    void move_inode(const std::filesystem::path& from, const std::filesystem::path& to) {
        const auto moved = inodes_.find(from);
        if (moved == inodes_.end())
            return;
        std::shared_ptr<Inode> inode = moved->second;
        inodes_.erase(moved);
        inode->path = to;
        inodes_[to] = std::move(inode);
    }

    // Keeps what `path` names under another name (a second link to the same file), so that a
    // lost change can bring it back; the model's knowledge of it moves along.
    std::optional<std::filesystem::path> stash(const std::filesystem::path& path) {
        if (!size_of(path))
            return std::nullopt;
        const std::filesystem::path kept = stash_.path() / std::to_string(stashed_++);
        std::error_code error;
        if (::link(path.c_str(), kept.c_str()) != 0) {
            std::filesystem::copy(path, kept, std::filesystem::copy_options::copy_symlinks, error);
            if (error)
                std::abort();
        }
        move_inode(path, kept);
        return kept;
    }

    // The change that `stash` was for did not happen.
    void unstash(const std::filesystem::path& path,
                 const std::optional<std::filesystem::path>& kept) {
        if (!kept)
            return;
        move_inode(*kept, path);
        std::error_code ignored;
        std::filesystem::remove(*kept, ignored);
    }

    std::optional<logic::files::SpaceInfo> space_;
    std::vector<std::filesystem::path> read_only_;
    std::uint64_t written_since_limit_ = 0;
    std::size_t operations_ = 0;
    std::size_t writes_ = 0;
    std::size_t crash_at_ = 0;
    Cut cut_ = Cut::Kill;
    bool dead_ = false;
    std::size_t failing_write_ = 0;
    std::string failing_suffix_;
    int write_error_ = EIO;
    std::vector<std::string> log_;
    std::vector<std::string> reads_;
    std::atomic<std::size_t> statuses_asked_ = 0;  // counted by any thread
    mutable std::mutex opened_mutex_;
    std::vector<std::string> opened_for_reading_;  // under opened_mutex_
    std::string failing_read_suffix_;
    int read_error_ = EIO;
    std::map<std::filesystem::path, std::shared_ptr<Inode>> inodes_;  // by where each is now
    std::vector<Unsynced> unsynced_names_;                            // oldest first
    TempDir stash_;
    std::size_t stashed_ = 0;
};

}  // namespace test_support
