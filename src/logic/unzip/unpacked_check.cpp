#include "logic/unzip/unpacked_check.hpp"

#include <sys/stat.h>

#include <string_view>
#include <unordered_set>
#include <vector>

#include "logic/unzip/entry_name.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace logic::unzip {
namespace {

bool is_directory(const std::expected<std::optional<files::FileStatus>, IoError>& status) {
    return status && *status && (*status)->type == S_IFDIR;
}

// The name without the trailing "/" of a directory entry.
std::string_view without_trailing_slashes(std::string_view name) {
    while (name.ends_with('/'))
        name.remove_suffix(1);
    return name;
}

using Status = std::expected<std::optional<files::FileStatus>, IoError>;

// A status that cannot be taken counts as damage: the repair will meet the same path and say
// what is wrong with it.
bool file_is_whole(const Status& status, const ZipEntry& entry) {
    return status && *status && (*status)->type == S_IFREG &&
           (*status)->size == entry.uncompressed_size;
}

bool directory_is_whole(const Status& status, files::FileSystem& files,
                        const std::filesystem::path& destination, std::string_view name) {
    if (is_directory(status))
        return true;
    if (status && *status)
        return false;  // something else stands where the folder would be made
    const std::string_view parent = parent_of(name);
    return is_directory(files.status(parent.empty() ? destination : destination / parent));
}

}  // namespace

std::expected<std::vector<DamagedEntry>, Error> find_damaged_entries(
    ArchiveSource& archive, const std::filesystem::path& destination, files::FileSystem& files) {
    auto entries = read_central_directory(archive);
    if (!entries)
        return std::unexpected(entries.error());

    for (const ZipEntry& entry : *entries) {
        if (auto problem = unsafe_name_problem(entry.name))
            return std::unexpected(Error::UnsafeName{entry.name, *problem});
    }

    // What is at each entry's path: a directory entry's without its trailing "/" (which would
    // make a file in its place look missing). Of several entries with the same name only the
    // last one's file stays; the others are not looked at.
    std::unordered_set<std::string_view> later_names;
    later_names.reserve(entries->size());
    std::vector<std::size_t> looked_at;
    std::vector<std::string_view> paths;
    looked_at.reserve(entries->size());
    paths.reserve(entries->size());
    for (std::size_t index = entries->size(); index-- > 0;) {
        const ZipEntry& entry = (*entries)[index];
        if (!later_names.insert(entry.name).second && !entry.is_directory())
            continue;
        looked_at.push_back(index);
        paths.push_back(without_trailing_slashes(entry.name));
    }
    const std::vector<Status> statuses = files.statuses_below(destination, paths);

    std::vector<DamagedEntry> damaged;
    for (std::size_t at = looked_at.size(); at-- > 0;) {
        const ZipEntry& entry = (*entries)[looked_at[at]];
        const bool whole = entry.is_directory()
                               ? directory_is_whole(statuses[at], files, destination, entry.name)
                               : file_is_whole(statuses[at], entry);
        if (!whole)
            damaged.push_back({looked_at[at], entry.name});
    }
    return damaged;
}

std::expected<void, Error> clear_way_for(const std::vector<DamagedEntry>& damaged,
                                         const std::filesystem::path& destination,
                                         files::FileSystem& files) {
    for (const DamagedEntry& entry : damaged) {
        // The folders on the way to the entry, and a directory entry's own folder: whatever
        // stands there and is not a folder goes. Below a missing folder there is nothing.
        const std::string_view folders =
            entry.is_directory() ? without_trailing_slashes(entry.name) : parent_of(entry.name);
        std::filesystem::path path = destination;
        bool blocked = false;
        for (const std::filesystem::path& component : std::filesystem::path(folders)) {
            path /= component;
            const auto status = files.status(path);
            if (!status || !*status)
                break;
            if ((*status)->type == S_IFDIR)
                continue;
            if (auto removed = files.remove(path); !removed)
                return std::unexpected(Error::NotWritable{path.parent_path(), removed.error()});
            blocked = true;
            break;
        }
        if (blocked || entry.is_directory())
            continue;
        // A folder where the file must be cannot be renamed over.
        const std::filesystem::path target = destination / entry.name;
        if (is_directory(files.status(target))) {
            if (auto removed = files.remove_tree(target); !removed)
                return std::unexpected(Error::NotWritable{target.parent_path(), removed.error()});
        }
    }
    return {};
}

}  // namespace logic::unzip
