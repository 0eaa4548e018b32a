#include "logic/store/package_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "app/text.hpp"

namespace logic::store {
namespace {

// How the name of every file of a build's package begins: korvane-TAG.zip...
constexpr std::string_view kPrefix = "korvane-";

// What a name of the updates folder is, when it is one the updater gives.
enum class Kind : std::uint8_t { Package, Note, Part, PartNote, Signature };

// The end of each kind's name after the tag. They end differently, so a name has at most one
// reading.
constexpr std::array<std::pair<Kind, std::string_view>, 5> kSuffixes = {{
    {Kind::Package, ".zip"},
    {Kind::Note, ".zip.resume"},
    {Kind::Part, ".zip.part"},
    {Kind::PartNote, ".zip.part.resume"},
    {Kind::Signature, ".zip.minisig"},
}};

std::string_view suffix_of(Kind kind) {
    return std::find_if(kSuffixes.begin(), kSuffixes.end(),
                        [kind](const auto& suffix) { return suffix.first == kind; })
        ->second;
}

struct Named {
    std::string_view tag;
    Kind kind;
};

// The build and the kind of file that `name` stands for, or nothing for a name that is not the
// updater's.
std::optional<Named> read_name(std::string_view name) {
    if (!name.starts_with(kPrefix))
        return std::nullopt;
    for (const auto& [kind, suffix] : kSuffixes) {
        if (name.size() >= kPrefix.size() + suffix.size() && name.ends_with(suffix))
            return Named{name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size()),
                         kind};
    }
    return std::nullopt;
}

bool names_a_file(std::string_view tag) {
    return tag != "." && tag != ".." && tag.find('/') == std::string_view::npos &&
           tag.find('\0') == std::string_view::npos;
}

std::filesystem::path in(const std::filesystem::path& folder, std::string_view tag, Kind kind) {
    std::string name(kPrefix);
    name += tag;
    name += suffix_of(kind);
    return folder / name;
}

}  // namespace

std::expected<PackageFiles, Error> PackageStore::files_of(std::string_view tag) const {
    if (!names_a_file(tag)) {
        return std::unexpected(Error::Create{
            IoError::other("The tag " + app::quoted(tag) + " cannot name a package file")});
    }
    return PackageFiles{in(folder_, tag, Kind::Package), in(folder_, tag, Kind::Note),
                        in(folder_, tag, Kind::Part), in(folder_, tag, Kind::PartNote),
                        in(folder_, tag, Kind::Signature)};
}

std::optional<std::filesystem::path> PackageStore::kept_package(std::string_view tag) const {
    if (!names_a_file(tag))
        return std::nullopt;
    std::filesystem::path package = in(folder_, tag, Kind::Package);
    if (const auto status = files_.status(package);
        !status || !*status || (*status)->type != S_IFREG) {
        return std::nullopt;
    }
    return package;
}

bool PackageStore::keeps_other_than(std::string_view tag,
                                    const std::filesystem::path& source) const {
    if (!names_a_file(tag))
        return false;
    const std::filesystem::path package = in(folder_, tag, Kind::Package);
    // Only a package known to be absent is none: one that cannot be looked at may be there.
    if (const auto status = files_.status(package); status && !*status)
        return false;
    std::error_code error;
    return !std::filesystem::equivalent(package, source, error);
}

std::expected<PartialPackage, Error> PackageStore::start_download(const PackageFiles& package,
                                                                  const std::string& url) {
    return PartialPackage::open(files_, package, url);
}

void PackageStore::forget_validator(std::string_view tag) {
    // One that stays only has the next install ask after this package once more.
    if (names_a_file(tag))
        (void)files_.remove(in(folder_, tag, Kind::Note));
}

bool PackageStore::downloaded(std::string_view tag) const {
    const auto note = files_.status(in(folder_, tag, Kind::Note));
    return note && *note && (*note)->type == S_IFREG;
}

std::expected<void, Error> PackageStore::give_up(std::string_view tag) {
    if (!names_a_file(tag))
        return {};
    // The note first: it must never speak for another package that takes this one's name.
    forget_validator(tag);
    // A signature verifies no other bytes than the package's: the package is no longer trusted
    // from now on, whether it goes or stays.
    (void)files_.remove(in(folder_, tag, Kind::Signature));  // left alone, it is only space
    auto removed = files_.remove(in(folder_, tag, Kind::Package));
    if (removed || removed.error().os_code() == ENOENT)
        return {};
    return std::unexpected(Error::Write{removed.error()});
}

std::expected<void, Error> PackageStore::remove_stale(std::string_view tag) {
    auto removed = give_up(tag);
    if (removed)
        return {};
    const std::filesystem::path package = in(folder_, tag, Kind::Package);
    return std::unexpected(
        Error::Write{IoError::other("The package " + app::quoted(package.native()) +
                                    " no longer matches the client folder and cannot be removed: " +
                                    removed.error().message())});
}

void PackageStore::remove_other_downloads(std::string_view tag) {
    const auto names = files_.list(folder_);
    if (!names)
        return;
    for (const std::string& name : *names) {
        const std::optional<Named> named = read_name(name);
        if (named && (named->kind == Kind::Part || named->kind == Kind::PartNote) &&
            named->tag != tag)
            (void)files_.remove(folder_ / name);  // what stays is only space
    }
}

void PackageStore::prune(const std::vector<std::string>& kept_tags,
                         const std::filesystem::path& spared) {
    const auto names = files_.list(folder_);
    if (!names)
        return;
    const auto pruned = [&](const std::optional<Named>& named) {
        return named &&
               std::find(kept_tags.begin(), kept_tags.end(), named->tag) == kept_tags.end();
    };
    const auto is_spared = [&](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::equivalent(path, spared, error);
    };
    // The packages first, each while its note still tells that the updater downloaded it.
    for (const std::string& name : *names) {
        const std::optional<Named> named = read_name(name);
        if (pruned(named) && named->kind == Kind::Package && !is_spared(folder_ / name) &&
            downloaded(named->tag))
            (void)files_.remove(folder_ / name);  // what stays is only space, pruned next time
    }
    // Then the rest of those builds' files. A note stays beside a package that could not be
    // removed, so that it is still known for the updater's next time; beside the spared one
    // (read by a local install) it goes, as nothing of the updater's may remove that file.
    for (const std::string& name : *names) {
        const std::optional<Named> named = read_name(name);
        if (!pruned(named) || named->kind == Kind::Package || is_spared(folder_ / name))
            continue;
        if (named->kind == Kind::Note) {
            const std::filesystem::path package = in(folder_, named->tag, Kind::Package);
            const auto status = files_.status(package);
            if ((!status || *status) && !is_spared(package))
                continue;
        }
        (void)files_.remove(folder_ / name);  // what stays is only space
    }
}

void PackageStore::sweep() {
    const auto names = files_.list(folder_);
    if (!names)
        return;
    // Part files first: a note is left without its part file once an empty one is gone.
    for (const std::string& name : *names) {
        const std::optional<Named> named = read_name(name);
        if (!named || named->kind != Kind::Part)
            continue;
        const auto part = files_.status(folder_ / name);
        if (part && *part && (*part)->type == S_IFREG && (*part)->size == 0)
            (void)files_.remove(folder_ / name);  // what stays is only space
    }
    // A note, or a kept signature, whose file is gone speaks for nothing.
    for (const std::string& name : *names) {
        const std::optional<Named> named = read_name(name);
        if (!named || (named->kind != Kind::PartNote && named->kind != Kind::Note &&
                       named->kind != Kind::Signature))
            continue;
        const Kind noted = named->kind == Kind::PartNote ? Kind::Part : Kind::Package;
        const auto file = files_.status(in(folder_, named->tag, noted));
        if (file && !*file)
            (void)files_.remove(folder_ / name);  // what stays is only space
    }
}

void PackageStore::keep_signature(const PackageFiles& package, std::string_view signature) {
    // Made anew, as the notes are, so that a link in its place is removed rather than written
    // through. One that cannot be written, or is cut short (a run stopped meanwhile), verifies
    // nothing: the package is then given up when it is next needed, and fetched again. Not
    // synced: the unpack that follows makes the file system durable.
    (void)files::write_anew(files_, package.signature, signature);
}

}  // namespace logic::store
