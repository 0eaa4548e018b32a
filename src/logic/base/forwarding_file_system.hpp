/*
 * Each operation goes to the wrapped file system with its arguments unchanged, and the result or
 * error comes back as it was. Nothing is cached, retried or locked here, so ordering and thread
 * safety are those of the wrapped one. A derived class overrides the calls it wants to change and
 * inherits the rest. An override is seen only by callers that hold the derived object: what the
 * wrapped file system calls on itself does not come back through it.
 */
#pragma once
// A file system that passes every call on to another one: the base of the file systems of the
// benchmarks and fuzz targets, which change only a few of the calls (how files are made
// durable, mostly).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logic/base/files.hpp"

namespace logic::files {

class ForwardingFileSystem : public FileSystem {
  public:
    // Only the reference is kept, so `next` must outlive this object. Wrappers can be stacked,
    // since `next` may itself be one.
    explicit ForwardingFileSystem(FileSystem& next) : next_(next) {}

    [[nodiscard]] std::expected<void, IoError> create_directories(
        const std::filesystem::path& path) override {
        return next_.create_directories(path);
    }
    // The returned file belongs to the wrapped file system, and its write(), sync() and close() go
    // straight there. To change how file contents are made durable, an override has to return its
    // own WritableFile around this one; overriding sync_directory() alone leaves
    // WritableFile::sync() as it was.
    [[nodiscard]] std::expected<std::unique_ptr<WritableFile>, IoError> create(
        const std::filesystem::path& path, Creation creation) override {
        return next_.create(path, creation);
    }
    [[nodiscard]] std::expected<std::optional<std::string>, IoError> read(
        const std::filesystem::path& path, Links links) override {
        return next_.read(path, links);
    }
    [[nodiscard]] std::expected<std::unique_ptr<ReadableFile>, IoError> open_for_reading(
        const std::filesystem::path& path) override {
        return next_.open_for_reading(path);
    }
    [[nodiscard]] std::expected<std::unique_ptr<HeldFile>, IoError> hold(
        const std::filesystem::path& path) override {
        return next_.hold(path);
    }
    [[nodiscard]] std::expected<std::optional<FileStatus>, IoError> status(
        const std::filesystem::path& path) override {
        return next_.status(path);
    }
    [[nodiscard]] std::expected<std::optional<FileStatus>, IoError> symlink_status(
        const std::filesystem::path& path) override {
        return next_.symlink_status(path);
    }
    // Does not go through symlink_status(), so a class that alters what one of them tells must
    // override both to keep their answers alike. An override must also stay callable from several
    // threads at once, as must one of open_for_reading().
    [[nodiscard]] std::vector<std::expected<std::optional<FileStatus>, IoError>> statuses_below(
        const std::filesystem::path& folder, std::span<const std::string_view> names) override {
        return next_.statuses_below(folder, names);
    }
    [[nodiscard]] std::expected<void, IoError> set_mode(const std::filesystem::path& path,
                                                        mode_t mode) override {
        return next_.set_mode(path, mode);
    }
    [[nodiscard]] std::expected<void, IoError> rename(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) override {
        return next_.rename(from, to);
    }
    [[nodiscard]] std::expected<void, IoError> remove(const std::filesystem::path& path) override {
        return next_.remove(path);
    }
    [[nodiscard]] std::expected<void, IoError> remove_tree(
        const std::filesystem::path& path) override {
        return next_.remove_tree(path);
    }
    [[nodiscard]] std::expected<void, IoError> sync_directory(
        const std::filesystem::path& path) override {
        return next_.sync_directory(path);
    }
    // A third way to durability beside WritableFile::sync() and sync_directory(): the object
    // returned syncs the wrapped file system directly.
    [[nodiscard]] std::expected<std::unique_ptr<FileSystemSync>, IoError> sync_later(
        const std::filesystem::path& path) override {
        return next_.sync_later(path);
    }
    [[nodiscard]] std::expected<std::vector<std::string>, IoError> list(
        const std::filesystem::path& folder) override {
        return next_.list(folder);
    }
    [[nodiscard]] std::expected<void, IoError> check_writable(
        const std::filesystem::path& folder) override {
        return next_.check_writable(folder);
    }
    // `visit` is called by the wrapped file system during this call, with the names it finds
    // itself; an overridden list() does not filter them.
    [[nodiscard]] std::expected<void, IoError> walk(
        const std::filesystem::path& folder,
        const std::function<void(const std::filesystem::path& relative, EntryKind kind)>& visit)
        override {
        return next_.walk(folder, visit);
    }
    [[nodiscard]] std::expected<SpaceInfo, IoError> space(
        const std::filesystem::path& path) override {
        return next_.space(path);
    }

  private:
    // Not owned. Being a reference, it can't be reseated, which also rules out assigning one
    // wrapper to another.
    FileSystem& next_;
};

}  // namespace logic::files
