#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logic/base/files.hpp"
#include "logic/store/error.hpp"
#include "logic/store/partial_package.hpp"

namespace logic::store {

// The updates folder: the packages of builds kept after their download, and the part files of
// downloads under way, each with its note. The store is the one owner of the folder's names and
// rules (what is kept, reused, pruned, swept and given up); nothing else names a file in it.
//
// A build's files are named after its tag, and nothing else in the folder is ever touched (the
// player's own files, another program's): see PackageFiles. Failures to remove what is no longer
// wanted are ignored where a method says so: what is left is only space, which a later run
// removes.
class PackageStore {
  public:
    // The updates folder at `folder`, through `files`. Nothing is made until a download starts.
    PackageStore(files::FileSystem& files, std::filesystem::path folder)
        : files_(files), folder_(std::move(folder)) {}

    // The files of build `tag`'s package. Fails with Create for a tag that is not a single
    // file-name component ("/" anywhere, ".", "..", a NUL byte), before anything is looked at.
    [[nodiscard]] std::expected<PackageFiles, Error> files_of(std::string_view tag) const;

    // The package kept whole for build `tag`: nothing when there is none (or no plain file).
    std::optional<std::filesystem::path> kept_package(std::string_view tag) const;

    // Whether a package is kept for build `tag` that is another file than `source`, which an
    // install of that build reads: from the install's first change on, such a package no longer
    // describes the client folder (see `remove_stale`).
    bool keeps_other_than(std::string_view tag, const std::filesystem::path& source) const;

    // Starts the download of a package into `package.part`, or takes up what an earlier
    // download of the same URL left there; see PartialPackage::open. Fails with Create.
    [[nodiscard]] std::expected<PartialPackage, Error> start_download(const PackageFiles& package,
                                                                      const std::string& url);

    // The package kept for build `tag` cannot serve (damaged, unreadable, it did not unpack, or
    // no longer verified by its signature): its note goes, then its kept signature, then the
    // package, so that the next install of the build fetches it whole. A note or signature that
    // cannot be removed is ignored; fails with Write, naming the package, when the package stays
    // (nothing names it any more, and the build's next download replaces it). One that is not
    // there is no failure.
    [[nodiscard]] std::expected<void, Error> give_up(std::string_view tag);

    // The package kept for build `tag` no longer describes the client folder: kept, it would
    // have a later start "repair" the newly installed files back to it. It goes with its note
    // and its kept signature; one that is not there is no failure. Fails with Write, naming the
    // package, when it stays.
    [[nodiscard]] std::expected<void, Error> remove_stale(std::string_view tag);

    // Build `tag` is installed: the part files of other builds' downloads go, with their notes,
    // so that a download given up for another build does not hold disk space forever. Failures
    // are ignored.
    void remove_other_downloads(std::string_view tag);

    // Removes the packages that the updater downloaded for every build whose tag is not in
    // `kept_tags`, with their notes, and those builds' part files with theirs: with a game of
    // several gigabytes updated every week, packages kept for ever would fill the disk within
    // months. A package is the updater's download when its note is beside it: every download
    // leaves one (without a validator when the server gave none), and so did earlier versions of
    // the updater whenever the server gave a validator. Any other file at a package's name is
    // the player's (a zip put there for a local install, say) and is never removed. `spared` is
    // the file that an install has just read, wherever it lies: never removed either; when it is
    // one of the updater's packages, read by a local install, it loses its note, so that no later
    // prune takes it for the updater's. Failures are ignored: a package that stays keeps its
    // note, to be pruned next time.
    void prune(const std::vector<std::string>& kept_tags, const std::filesystem::path& spared);

    // Removes what no download can use: part files that hold nothing, part files' notes whose
    // part file is gone, packages' notes whose package is gone (such a note would speak for
    // whatever file took the package's name), and kept signatures whose package is gone.
    // Failures are ignored.
    void sweep();

    // Keeps `signature`, the text of the signature file that verified the package of `package`
    // (put in place or reused), beside it, replacing any other; see PackageFiles::signature. A
    // failure is ignored: the package is then not trusted when it is next needed.
    void keep_signature(const PackageFiles& package, std::string_view signature);

  private:
    // Whether the package kept for build `tag` is one the updater downloaded: its note is there.
    bool downloaded(std::string_view tag) const;
    // The note goes; one that cannot be removed is ignored.
    void forget_validator(std::string_view tag);

    files::FileSystem& files_;
    std::filesystem::path folder_;
};

}  // namespace logic::store
