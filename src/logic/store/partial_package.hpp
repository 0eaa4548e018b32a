#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "logic/base/files.hpp"
#include "logic/http/download.hpp"
#include "logic/store/error.hpp"
#include "logic/store/package_files.hpp"

namespace logic::store {

// A build's package while it is fetched (made by PackageStore::start_download): the bytes go
// straight to the part file as they arrive, so that a package of any size takes no more memory
// than a chunk; once whole it is renamed to the package's name, which so never holds less than a
// whole answer. Beside the part file, its note keeps the URL and the server's validator (none
// when the server gave none), so that a download cut off (network lost, updater killed) can ask
// the same URL for only the rest next time. The note goes with the package when it is whole, so
// that a later install of the same tag can ask whether the kept package is still the one served
// instead of fetching it again, and so that the package is known for the updater's download.
class PartialPackage : public http::PackageSink {
  public:
    // What can be asked after: the part file's bytes and their validator, when a note names this
    // URL and a plain validator; else the whole package with its note; else nothing (the
    // download starts from the beginning).
    const std::optional<http::Resume>& resume() const { return resume_; }

    // Fail with the write that failed, or with not enough space for the announced rest or for
    // the next bytes of a body, keeping the disk's reserve free. A refusal for space removes the
    // part file and its note, unless the answer continued bytes that a later download can still
    // continue.
    [[nodiscard]] std::expected<void, IoError> begin(bool continues,
                                                     std::optional<std::uint64_t> announced,
                                                     const std::string& validator) override;
    [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override;

    // The whole answer is in: closes the part file and renames it to the package's name, its
    // note to the package's. Fails with Write.
    [[nodiscard]] std::expected<void, Error> finish();

    // The server still serves the package kept whole: the part file (empty, or bytes that could
    // not be continued) and its note go.
    void use_kept();

    // The bytes fetched are not the publisher's package (they did not verify): the part file and
    // its note go, so that nothing of them is kept or continued. What cannot be removed is only
    // space: without its note a part file is never continued, and an empty one is swept.
    void discard();

  private:
    friend class PackageStore;

    // Creates the updates folder (with its ancestors) and opens the part file, keeping what an
    // earlier download of the same URL left in it. A link in place of the part file or of its
    // note is not the updater's: it is replaced, never written or read through. Fails with
    // Create, also when the package's name is taken by a directory, which the finished package
    // could not replace.
    [[nodiscard]] static std::expected<PartialPackage, Error> open(files::FileSystem& files,
                                                                   const PackageFiles& names,
                                                                   const std::string& url);

    PartialPackage(files::FileSystem& files, PackageFiles names, std::string url,
                   std::unique_ptr<files::WritableFile> file)
        : files_(files), names_(std::move(names)), url_(std::move(url)), file_(std::move(file)) {}

    [[nodiscard]] std::unexpected<IoError> refuse_for_space(std::uint64_t needed,
                                                            std::uint64_t free, bool keep_bytes);

    files::FileSystem& files_;
    PackageFiles names_;
    std::string url_;
    std::unique_ptr<files::WritableFile> file_;
    std::optional<http::Resume> resume_;
    std::uint64_t held_ = 0;     // bytes in the part file
    std::uint64_t reserve_ = 0;  // what the download leaves free on the disk
    std::uint64_t room_ = 0;     // what the body may still take before the disk is asked again
};

}  // namespace logic::store
