#pragma once

#include <filesystem>

namespace logic::store {

// The files of one build's package in the updates folder, as PackageStore::files_of names them
// after the build's tag: nothing else in the folder is the updater's.
struct PackageFiles {
    // The whole package, kept after its download: korvane-TAG.zip.
    std::filesystem::path package;
    // Beside it, the URL and the server's validator it was fetched with (none when the server
    // gave none), so that a later install of the build can ask whether it is still the one
    // served: korvane-TAG.zip.resume. It also tells that the updater downloaded the package:
    // only such a package is pruned.
    std::filesystem::path note;
    // The package while it is fetched, never anything but the start of one answer:
    // korvane-TAG.zip.part.
    std::filesystem::path part;
    // Beside it, what lets a download cut off ask for only the rest: korvane-TAG.zip.part.resume.
    std::filesystem::path part_note;
    // Beside it, in a build with the publisher's keys, the signature that verified it, so that
    // it is trusted again only while it still verifies: korvane-TAG.zip.minisig.
    std::filesystem::path signature;

    friend bool operator==(const PackageFiles&, const PackageFiles&) = default;
};

}  // namespace logic::store
