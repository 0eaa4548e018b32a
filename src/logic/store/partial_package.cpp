#include "logic/store/partial_package.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "logic/base/saturating.hpp"

namespace logic::store {
namespace {

// The note's two lines: the URL the bytes came from, and the validator the server gave.
std::string note_text(const std::string& url, const std::string& validator) {
    return url + "\n" + validator + "\n";
}

std::optional<std::string> validator_in_note(const std::string& note, const std::string& url) {
    const std::size_t first = note.find('\n');
    if (first == std::string::npos || note.substr(0, first) != url)
        return std::nullopt;
    const std::size_t second = note.find('\n', first + 1);
    if (second == std::string::npos || second != note.size() - 1)
        return std::nullopt;
    return note.substr(first + 1, second - first - 1);
}

// The validator that the note at `path` keeps for bytes from `url`: nothing when there is no
// note, when it names another URL, or when its validator is empty or could not be sent back as
// it is. The note is a file anyone may have changed: it is read only when it is a plain file no
// longer than a good note can be, and never through a link in its place.
std::optional<std::string> read_validator(files::FileSystem& files,
                                          const std::filesystem::path& path,
                                          const std::string& url) {
    const auto status = files.status(path);
    if (!status || !*status || (*status)->type != S_IFREG ||
        (*status)->size > url.size() + http::kLongestValidator + 2) {
        return std::nullopt;
    }
    const auto note = files.read(path, files::Links::DoNotFollow);
    if (!note || !*note)
        return std::nullopt;
    std::optional<std::string> validator = validator_in_note(**note, url);
    if (!validator || validator->empty() || !http::is_plain_header_value(*validator))
        return std::nullopt;
    return validator;
}

}  // namespace

std::expected<PartialPackage, Error> PartialPackage::open(files::FileSystem& files,
                                                          const PackageFiles& names,
                                                          const std::string& url) {
    if (auto made = files.create_directories(names.package.parent_path()); !made)
        return std::unexpected(Error::Create{made.error()});
    // The finished package is renamed over the package's name; a directory there would refuse
    // it only once the whole package had been fetched.
    const auto package_status = files.status(names.package);
    if (package_status && *package_status && (*package_status)->type == S_IFDIR)
        return std::unexpected(Error::Create{IoError::from_errno(EISDIR)});
    auto file = files.create(names.part, files::Creation::Append);
    if (!file)
        return std::unexpected(Error::Create{file.error()});
    PartialPackage package(files, names, url, std::move(*file));

    // Whatever the part file holds is counted, so that starting over empties it. The bytes can
    // be continued only with a note that names this URL and a validator; anything else (no
    // note, another URL, a note cut short) starts from the beginning.
    if (const auto status = files.status(names.part); status && *status)
        package.held_ = (*status)->size;
    if (package.held_ > 0) {
        if (auto validator = read_validator(files, names.part_note, url))
            package.resume_ = http::Resume{package.held_, std::move(*validator), false};
    }
    if (!package.resume_ && package_status && *package_status &&
        (*package_status)->type == S_IFREG) {
        if (auto validator = read_validator(files, names.note, url))
            package.resume_ = http::Resume{(*package_status)->size, std::move(*validator), true};
    }
    return package;
}

std::unexpected<IoError> PartialPackage::refuse_for_space(std::uint64_t needed, std::uint64_t free,
                                                          bool keep_bytes) {
    // Bytes that no later download can continue only hold the disk: they go, with their note.
    // What cannot be removed is only space, and the refusal is what the download reports.
    if (!keep_bytes) {
        (void)files_.remove(names_.part);
        (void)files_.remove(names_.part_note);
    }
    return std::unexpected(
        IoError::other("Not enough disk space for the package: " + std::to_string(needed) +
                       " more bytes are needed and " + std::to_string(free) + " are free"));
}

std::expected<void, IoError> PartialPackage::begin(bool continues,
                                                   std::optional<std::uint64_t> announced,
                                                   const std::string& validator) {
    const std::uint64_t kept = continues ? held_ : 0;
    // Asked before the first byte, so that a package that cannot fit is not half fetched, and
    // again whenever the body outgrows what was free then (below), so that a body of any length
    // stops before the disk is full. Starting over gives back what the part file held.
    auto space = files_.space(names_.part.parent_path());
    if (space) {
        const std::uint64_t given_back = held_ - kept;
        reserve_ = space->reserve();
        room_ = space->available > reserve_ ? space->available - reserve_ : 0;
        room_ += given_back;
        // The room includes what is given back, so the announced length passes that.
        if (announced && *announced > room_) {
            return refuse_for_space(saturating_add(*announced - given_back, reserve_),
                                    space->available, continues);
        }
    } else {
        room_ = std::numeric_limits<std::uint64_t>::max();  // nothing to go by: the disk says
    }
    if (!continues && held_ > 0) {
        if (auto emptied = file_->truncate(); !emptied)
            return emptied;
        held_ = 0;
    }
    // The note is written before the first byte of the body, so it always speaks for the bytes
    // in the part file. It is only a help for later: a note that cannot be written just means
    // that the next download starts from the beginning (and that the package, once whole, is
    // not known for the updater's download, which pruning leaves alone). It is written without
    // a validator too, when the server gave none: then it only tells where the bytes came from.
    // It is made anew, so that a link in its place is removed rather than written through.
    if (!continues)
        (void)files::write_anew(files_, names_.part_note, note_text(url_, validator));
    return {};
}

std::expected<void, IoError> PartialPackage::write(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > room_) {
        // Other programs may have freed or taken space meanwhile: the disk decides.
        if (auto space = files_.space(names_.part.parent_path())) {
            room_ = space->available > reserve_ ? space->available - reserve_ : 0;
            if (bytes.size() > room_)
                return refuse_for_space(saturating_add(bytes.size(), reserve_), space->available,
                                        false);
        } else {
            room_ = std::numeric_limits<std::uint64_t>::max();
        }
    }
    room_ -= bytes.size();
    if (auto written = file_->write(bytes); !written)
        return written;
    held_ += bytes.size();
    return {};
}

std::expected<void, Error> PartialPackage::finish() {
    if (auto closed = file_->close(); !closed)
        return std::unexpected(Error::Write{closed.error()});
    // The old package's note goes first: a note must never speak for a package it was not
    // written for, whenever the run stops.
    if (auto removed = files_.remove(names_.note); !removed && removed.error().os_code() != ENOENT)
        return std::unexpected(Error::Write{removed.error()});
    if (auto renamed = files_.rename(names_.part, names_.package); !renamed)
        return std::unexpected(Error::Write{renamed.error()});
    // Without its note the package is only fetched again next time.
    (void)files_.rename(names_.part_note, names_.note);
    return {};
}

void PartialPackage::discard() {
    (void)file_->close();
    // The note first: a part file without one is started over, never continued.
    (void)files_.remove(names_.part_note);
    (void)files_.remove(names_.part);
}

void PartialPackage::use_kept() {
    // Only the download's own files go, as when it is discarded: what cannot be removed is only
    // space, which a later run sweeps or prunes.
    discard();
}

}  // namespace logic::store
