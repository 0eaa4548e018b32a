#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "logic/base/files.hpp"

namespace logic {

// Removes from the updates folder the kept packages of every build whose tag is not in
// `kept_tags`, with their part files and resume notes: with a game of several gigabytes updated
// every week, packages kept for ever would fill the disk within months. Only the names the
// updater gives (korvane-TAG.zip and its .resume note, korvane-TAG.zip.part and its .resume note)
// are touched, and never `spared` (the file an install was read from, wherever it lies). Failures
// are ignored: what is left is only space, which the next successful install tries again.
void prune_packages(files::FileSystem& files, const std::filesystem::path& updates,
                    const std::vector<std::string>& kept_tags, const std::filesystem::path& spared);

}  // namespace logic
