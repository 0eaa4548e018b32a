#pragma once

// A file system for tests that does the real work on the real one and, on request, fails or
// "crashes" at a chosen operation, in the manner of a fault-injecting environment:
//  - fail_write(n, error): the n-th write (counted from 1) fails with that error number,
//    as a full disk (ENOSPC) or a broken device (EIO) would, after writing nothing;
//  - crash_at(n): the n-th operation that changes anything throws SimulatedCrash before it
//    happens, as if the process had been killed there. What is on disk stays as it is.
// Every changing operation is logged as "verb path", so that tests can check the order.

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logic/files.hpp"

namespace test_support {

struct SimulatedCrash {
    std::size_t operation;
};

class FaultyFileSystem : public logic::files::FileSystem {
  public:
    using IoError = logic::IoError;
    template <typename T>
    using Result = std::expected<T, IoError>;

    void fail_write(std::size_t nth, int error_number) {
        failing_write_ = nth;
        write_error_ = error_number;
    }
    void crash_at(std::size_t nth) { crash_at_ = nth; }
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

    Result<void> create_directories(const std::filesystem::path& path) override {
        step("mkdir", path);
        return real().create_directories(path);
    }

    Result<std::unique_ptr<logic::files::WritableFile>> create(
        const std::filesystem::path& path, logic::files::Creation creation) override {
        step("create", path);
        auto file = real().create(path, creation);
        if (!file)
            return std::unexpected(file.error());
        return std::make_unique<File>(*this, path, std::move(*file));
    }

    Result<std::optional<std::string>> read(const std::filesystem::path& path) override {
        reads_.push_back(path.string());
        return real().read(path);
    }

    Result<std::optional<logic::files::FileStatus>> status(
        const std::filesystem::path& path) override {
        return real().status(path);
    }

    std::vector<Result<std::optional<logic::files::FileStatus>>> statuses_below(
        const std::filesystem::path& folder, std::span<const std::string_view> names) override {
        return real().statuses_below(folder, names);
    }

    Result<void> set_mode(const std::filesystem::path& path, mode_t mode) override {
        step("chmod", path);
        return real().set_mode(path, mode);
    }

    Result<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
        step("rename", to);
        return real().rename(from, to);
    }

    Result<void> remove(const std::filesystem::path& path) override {
        step("remove", path);
        return real().remove(path);
    }

    Result<void> remove_tree(const std::filesystem::path& path) override {
        step("remove_tree", path);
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
        step("syncdir", path);
        return real().sync_directory(path);
    }

    Result<std::vector<std::string>> list(const std::filesystem::path& folder) override {
        return real().list(folder);
    }

    // Pretends the disk has only this many bytes free.
    void limit_space(std::uint64_t bytes) { space_ = bytes; }
    Result<std::uint64_t> available_space(const std::filesystem::path& path) override {
        if (space_)
            return *space_;
        return real().available_space(path);
    }

  private:
    class File : public logic::files::WritableFile {
      public:
        File(FaultyFileSystem& owner, std::filesystem::path path,
             std::unique_ptr<logic::files::WritableFile> real)
            : owner_(owner), path_(std::move(path)), real_(std::move(real)) {}

        Result<void> write(std::span<const std::uint8_t> bytes) override {
            owner_.step("write", path_);
            if (++owner_.writes_ == owner_.failing_write_ ||
                (!owner_.failing_suffix_.empty() &&
                 path_.native().ends_with(owner_.failing_suffix_)))
                return std::unexpected(IoError::from_errno(owner_.write_error_));
            return real_->write(bytes);
        }
        Result<void> truncate() override {
            owner_.step("truncate", path_);
            return real_->truncate();
        }
        Result<void> set_mode(mode_t mode) override {
            owner_.step("fchmod", path_);
            return real_->set_mode(mode);
        }
        Result<void> sync() override {
            owner_.step("sync", path_);
            return real_->sync();
        }
        Result<void> close() override {
            owner_.step("close", path_);
            return real_->close();
        }

      private:
        FaultyFileSystem& owner_;
        std::filesystem::path path_;
        std::unique_ptr<logic::files::WritableFile> real_;
    };

    static logic::files::FileSystem& real() { return logic::files::system_file_system(); }

    void step(const char* verb, const std::filesystem::path& path) {
        if (operations_ + 1 == crash_at_)
            throw SimulatedCrash{operations_ + 1};
        ++operations_;
        log_.push_back(std::string(verb) + " " + path.string());
    }

    std::optional<std::uint64_t> space_;
    std::vector<std::filesystem::path> read_only_;
    std::size_t operations_ = 0;
    std::size_t writes_ = 0;
    std::size_t crash_at_ = 0;
    std::size_t failing_write_ = 0;
    std::string failing_suffix_;
    int write_error_ = EIO;
    std::vector<std::string> log_;
    std::vector<std::string> reads_;
};

}  // namespace test_support
