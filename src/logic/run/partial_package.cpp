#include "logic/run/partial_package.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "logic/base/paths.hpp"
#include "logic/base/saturating.hpp"

namespace logic {
namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kNoteSuffix = ".part.resume";
// The note of a whole package kept at the archive path.
constexpr std::string_view kArchiveNoteSuffix = ".resume";
// The longest validator a note may hold; a longer one is not a plain header value.
constexpr std::uint64_t kLongestValidator = 1024;

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path longer = path;
    longer += std::string(suffix);
    return longer;
}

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
        (*status)->size > url.size() + kLongestValidator + 2) {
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
                                                          const std::filesystem::path& archive,
                                                          const std::string& url) {
    if (auto made = files.create_directories(archive.parent_path()); !made)
        return std::unexpected(Error::CreateZip{made.error()});
    // The finished package is renamed over the archive path; a directory there would refuse it
    // only once the whole package had been fetched.
    const auto archive_status = files.status(archive);
    if (archive_status && *archive_status && (*archive_status)->type == S_IFDIR)
        return std::unexpected(Error::CreateZip{IoError::from_errno(EISDIR)});
    const std::filesystem::path part = with_suffix(archive, kPartSuffix);
    auto file = files.create(part, files::Creation::Append);
    if (!file)
        return std::unexpected(Error::CreateZip{file.error()});
    PartialPackage package(files, archive, url, std::move(*file));

    // Whatever the part file holds is counted, so that starting over empties it. The bytes can
    // be continued only with a note that names this URL and a validator; anything else (no
    // note, another URL, a note cut short) starts from the beginning.
    if (const auto status = files.status(part); status && *status)
        package.held_ = (*status)->size;
    if (package.held_ > 0) {
        if (auto validator = read_validator(files, package.note_path(), url))
            package.resume_ = http::Resume{package.held_, std::move(*validator), false};
    }
    if (!package.resume_ && archive_status && *archive_status &&
        (*archive_status)->type == S_IFREG) {
        if (auto validator = read_validator(files, package.archive_note_path(), url))
            package.resume_ = http::Resume{(*archive_status)->size, std::move(*validator), true};
    }
    return package;
}

std::filesystem::path PartialPackage::part_path() const {
    return with_suffix(archive_, kPartSuffix);
}

std::filesystem::path PartialPackage::note_path() const {
    return with_suffix(archive_, kNoteSuffix);
}

std::filesystem::path PartialPackage::archive_note_path() const {
    return with_suffix(archive_, kArchiveNoteSuffix);
}

std::unexpected<IoError> PartialPackage::refuse_for_space(std::uint64_t needed, std::uint64_t free,
                                                          bool keep_bytes) {
    // Bytes that no later download can continue only hold the disk: they go, with their note.
    if (!keep_bytes) {
        (void)files_.remove(part_path());
        (void)files_.remove(note_path());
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
    auto space = files_.space(archive_.parent_path());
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
    // that the next download starts from the beginning. It is made anew, so that a link in its
    // place is removed rather than written through.
    if (!continues) {
        (void)files_.remove(note_path());
        if (validator.empty())
            return {};
        if (auto note = files_.create(note_path(), files::Creation::Exclusive)) {
            const std::string text = note_text(url_, validator);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
            if (!(*note)->write(std::span(bytes, text.size())) || !(*note)->close())
                (void)files_.remove(note_path());
        }
    }
    return {};
}

std::expected<void, IoError> PartialPackage::write(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > room_) {
        // Other programs may have freed or taken space meanwhile: the disk decides.
        if (auto space = files_.space(archive_.parent_path())) {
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
        return std::unexpected(Error::WriteZip{closed.error()});
    // The old package's note goes first: a note must never speak for a package it was not
    // written for, whenever the run stops.
    if (auto removed = files_.remove(archive_note_path());
        !removed && removed.error().os_code() != ENOENT)
        return std::unexpected(Error::WriteZip{removed.error()});
    if (auto renamed = files_.rename(part_path(), archive_); !renamed)
        return std::unexpected(Error::WriteZip{renamed.error()});
    // Without its note the package is only fetched again next time.
    (void)files_.rename(note_path(), archive_note_path());
    return {};
}

void PartialPackage::use_kept() {
    (void)file_->close();
    (void)files_.remove(part_path());
    (void)files_.remove(note_path());
}

void forget_archive_validator(files::FileSystem& files, const std::filesystem::path& archive) {
    (void)files.remove(with_suffix(archive, kArchiveNoteSuffix));
}

void remove_other_partial_packages(files::FileSystem& files, const std::filesystem::path& archive) {
    const std::filesystem::path folder = archive.parent_path();
    const auto names = files.list(folder);
    if (!names)
        return;
    const std::string own = archive.filename().native();
    for (const std::string& name : *names) {
        const bool part = name.ends_with(kPartSuffix);
        const bool note = name.ends_with(kNoteSuffix);
        if (!part && !note)
            continue;
        const std::string package =
            name.substr(0, name.size() - (part ? kPartSuffix.size() : kNoteSuffix.size()));
        if (package != own && package.starts_with(paths::kPackagePrefix))
            (void)files.remove(folder / name);
    }
}

void remove_unusable_partial_packages(files::FileSystem& files,
                                      const std::filesystem::path& updates) {
    const auto names = files.list(updates);
    if (!names)
        return;
    const auto ours = [](const std::string& name, std::string_view suffix) {
        return name.starts_with(paths::kPackagePrefix) && name.ends_with(suffix);
    };
    // Part files first: a note is left without its part file once an empty one is gone.
    for (const std::string& name : *names) {
        if (!ours(name, kPartSuffix))
            continue;
        const auto part = files.status(updates / name);
        if (part && *part && (*part)->type == S_IFREG && (*part)->size == 0)
            (void)files.remove(updates / name);
    }
    for (const std::string& name : *names) {
        if (!ours(name, kNoteSuffix))
            continue;
        std::string part_name = name.substr(0, name.size() - kNoteSuffix.size());
        part_name += kPartSuffix;
        const auto part = files.status(updates / part_name);
        if (part && !*part)
            (void)files.remove(updates / name);
    }
}

}  // namespace logic
