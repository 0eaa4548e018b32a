#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "logic/error.hpp"
#include "logic/files.hpp"
#include "logic/http/download.hpp"

namespace logic {

// A build's package while it is fetched: the bytes go straight to updates/korvane-TAG.zip.part
// as they arrive, so that a package of any size takes no more memory than a chunk; once whole it
// is renamed to the archive path, which so never holds less than a whole answer. Beside the part
// file, korvane-TAG.zip.part.resume keeps the URL and the server's validator, so that a download
// cut off (network lost, updater killed) can ask the same URL for only the rest next time.
class PartialPackage : public http::PackageSink {
  public:
    // Creates the updates folder (with its ancestors) and opens the part file, keeping what an
    // earlier download of the same URL left in it. Fails with CreateZip.
    [[nodiscard]] static std::expected<PartialPackage, Error> open(
        files::FileSystem& files, const std::filesystem::path& archive, const std::string& url);

    // The held bytes and their validator, when the kept bytes can be resumed from.
    const std::optional<http::Resume>& resume() const { return resume_; }

    bool begin(bool continues, std::optional<std::uint64_t> announced,
               const std::string& validator) override;
    bool write(std::span<const std::uint8_t> bytes) override;

    // Why the last begin() or write() refused: WriteZip (a failed write, or not enough space
    // for the announced rest).
    const std::optional<Error>& failure() const { return failure_; }

    // The whole answer is in: closes the part file and renames it to the archive path. Fails
    // with WriteZip.
    [[nodiscard]] std::expected<void, Error> finish();

  private:
    PartialPackage(files::FileSystem& files, std::filesystem::path archive, std::string url,
                   std::unique_ptr<files::WritableFile> file)
        : files_(files),
          archive_(std::move(archive)),
          url_(std::move(url)),
          file_(std::move(file)) {}

    std::filesystem::path part_path() const;
    std::filesystem::path note_path() const;
    bool refuse(Error error);

    files::FileSystem& files_;
    std::filesystem::path archive_;
    std::string url_;
    std::unique_ptr<files::WritableFile> file_;
    std::optional<http::Resume> resume_;
    std::uint64_t held_ = 0;  // bytes in the part file from an earlier download
    std::optional<Error> failure_;
};

// Removes from the updates folder the part files of other packages than `archive`, and their
// notes: a download given up for another build must not hold disk space forever. Failures are
// ignored: what is left is only space.
void remove_other_partial_packages(files::FileSystem& files, const std::filesystem::path& archive);

}  // namespace logic
