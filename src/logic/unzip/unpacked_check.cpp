#include "logic/unzip/unpacked_check.hpp"

#include <sys/stat.h>

#include <string_view>
#include <unordered_map>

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

std::string_view parent_of(std::string_view name) {
    name = without_trailing_slashes(name);
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

bool file_is_whole(files::FileSystem& files, const std::filesystem::path& path,
                   const ZipEntry& entry) {
    // A status that cannot be taken counts as damage: the repair will meet the same path and
    // say what is wrong with it.
    const auto status = files.status(path);
    return status && *status && (*status)->type == S_IFREG &&
           (*status)->size == entry.uncompressed_size;
}

bool directory_is_whole(files::FileSystem& files, const std::filesystem::path& destination,
                        std::string_view name) {
    // Without the trailing "/", which would make a file in its place look missing.
    const auto status = files.status(destination / without_trailing_slashes(name));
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

    // A name met again replaces what the earlier entry wrote: only its last entry is compared.
    std::unordered_map<std::string_view, std::size_t> last_of_name;
    last_of_name.reserve(entries->size());
    for (std::size_t index = 0; index < entries->size(); ++index) {
        const ZipEntry& entry = (*entries)[index];
        if (auto problem = unsafe_name_problem(entry.name))
            return std::unexpected(Error::UnsafeName{entry.name, *problem});
        last_of_name.insert_or_assign(entry.name, index);
    }

    std::vector<DamagedEntry> damaged;
    for (std::size_t index = 0; index < entries->size(); ++index) {
        const ZipEntry& entry = (*entries)[index];
        bool whole = true;
        if (entry.is_directory()) {
            whole = directory_is_whole(files, destination, entry.name);
        } else if (last_of_name.at(entry.name) == index) {
            whole = file_is_whole(files, destination / entry.name, entry);
        }
        if (!whole)
            damaged.push_back({index, entry.name});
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
                return std::unexpected(Error::Io{path, removed.error()});
            blocked = true;
            break;
        }
        if (blocked || entry.is_directory())
            continue;
        // A folder where the file must be cannot be renamed over.
        const std::filesystem::path target = destination / entry.name;
        if (is_directory(files.status(target))) {
            if (auto removed = files.remove_tree(target); !removed)
                return std::unexpected(Error::Io{target, removed.error()});
        }
    }
    return {};
}

}  // namespace logic::unzip
