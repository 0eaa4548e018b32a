#include "logic/run/kept_packages.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "logic/base/paths.hpp"

namespace logic {
namespace {

// The tag of a name the updater gives the files of a build's package, or nothing for any other
// name. The suffixes end differently, so a name has at most one reading.
std::optional<std::string_view> tag_of(std::string_view name) {
    constexpr std::array<std::string_view, 4> kSuffixes = {".zip", ".zip.resume", ".zip.part",
                                                           ".zip.part.resume"};
    if (!name.starts_with(paths::kPackagePrefix))
        return std::nullopt;
    for (const std::string_view suffix : kSuffixes) {
        if (name.size() >= paths::kPackagePrefix.size() + suffix.size() && name.ends_with(suffix)) {
            return name.substr(paths::kPackagePrefix.size(),
                               name.size() - paths::kPackagePrefix.size() - suffix.size());
        }
    }
    return std::nullopt;
}

}  // namespace

void prune_packages(files::FileSystem& files, const std::filesystem::path& updates,
                    const std::vector<std::string>& kept_tags,
                    const std::filesystem::path& spared) {
    const auto names = files.list(updates);
    if (!names)
        return;
    for (const std::string& name : *names) {
        const std::optional<std::string_view> tag = tag_of(name);
        if (!tag || std::find(kept_tags.begin(), kept_tags.end(), *tag) != kept_tags.end())
            continue;
        const std::filesystem::path path = updates / name;
        std::error_code error;
        if (std::filesystem::equivalent(path, spared, error))
            continue;
        (void)files.remove(path);
    }
}

}  // namespace logic
