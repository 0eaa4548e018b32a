#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "logic/base/files.hpp"
#include "logic/http/download.hpp"
#include "logic/run/error.hpp"

namespace logic {

// A build's package while it is fetched: the bytes go straight to updates/korvane-TAG.zip.part
// as they arrive, so that a package of any size takes no more memory than a chunk; once whole it
// is renamed to the archive path, which so never holds less than a whole answer. Beside the part
// file, korvane-TAG.zip.part.resume keeps the URL and the server's validator, so that a download
// cut off (network lost, updater killed) can ask the same URL for only the rest next time. The
// note goes with the package when it is whole (korvane-TAG.zip.resume), so that a later install
// of the same tag can ask whether the kept package is still the one served instead of fetching it
// again.
class PartialPackage : public http::PackageSink {
  public:
    // Creates the updates folder (with its ancestors) and opens the part file, keeping what an
    // earlier download of the same URL left in it. A link in place of the part file or of its
    // note is not the updater's: it is replaced, never written or read through. Fails with
    // CreateZip, also when the archive path holds a directory, which the finished package could
    // not replace.
    [[nodiscard]] static std::expected<PartialPackage, Error> open(
        files::FileSystem& files, const std::filesystem::path& archive, const std::string& url);

    // What can be asked after: the part file's bytes and their validator, when a note names this
    // URL and a plain validator; else the whole package at the archive path with its note; else
    // nothing (the download starts from the beginning).
    const std::optional<http::Resume>& resume() const { return resume_; }

    // Fail with the write that failed, or with not enough space for the announced rest or for
    // the next bytes of a body, keeping the disk's reserve free. A refusal for space removes the
    // part file and its note, unless the answer continued bytes that a later download can still
    // continue.
    [[nodiscard]] std::expected<void, IoError> begin(bool continues,
                                                     std::optional<std::uint64_t> announced,
                                                     const std::string& validator) override;
    [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override;

    // The whole answer is in: closes the part file and renames it to the archive path, its note
    // to the archive's. Fails with WriteZip.
    [[nodiscard]] std::expected<void, Error> finish();

    // The server still serves the package kept at the archive path: the part file (empty, or
    // bytes that could not be continued) and its note go.
    void use_kept();

  private:
    PartialPackage(files::FileSystem& files, std::filesystem::path archive, std::string url,
                   std::unique_ptr<files::WritableFile> file)
        : files_(files),
          archive_(std::move(archive)),
          url_(std::move(url)),
          file_(std::move(file)) {}

    std::filesystem::path part_path() const;
    std::filesystem::path note_path() const;
    std::filesystem::path archive_note_path() const;
    [[nodiscard]] std::unexpected<IoError> refuse_for_space(std::uint64_t needed,
                                                            std::uint64_t free, bool keep_bytes);

    files::FileSystem& files_;
    std::filesystem::path archive_;
    std::string url_;
    std::unique_ptr<files::WritableFile> file_;
    std::optional<http::Resume> resume_;
    std::uint64_t held_ = 0;     // bytes in the part file
    std::uint64_t reserve_ = 0;  // what the download leaves free on the disk
    std::uint64_t room_ = 0;     // what the body may still take before the disk is asked again
};

// The kept package at `archive` is no longer trusted to be the one its server serves (it did not
// unpack): its note goes, so that the next install of its tag fetches it again.
void forget_archive_validator(files::FileSystem& files, const std::filesystem::path& archive);

// Removes from the updates folder the part files of other packages than `archive`, and their
// notes: a download given up for another build must not hold disk space forever. Failures are
// ignored: what is left is only space.
void remove_other_partial_packages(files::FileSystem& files, const std::filesystem::path& archive);

// Removes from the updates folder what no download can use: part files that hold nothing, and
// notes whose part file is gone. Failures are ignored.
void remove_unusable_partial_packages(files::FileSystem& files,
                                      const std::filesystem::path& updates);

}  // namespace logic
