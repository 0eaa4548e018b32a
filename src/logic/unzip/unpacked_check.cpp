#include "logic/unzip/unpacked_check.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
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

bool is_absent(const Status& status) {
    return status && !*status;
}

// A status that cannot be taken counts as damage: the repair will meet the same path and say
// what is wrong with it.
bool file_is_whole(const Status& status, const ZipEntry& entry) {
    return status && *status && (*status)->type == S_IFREG &&
           (*status)->size == entry.uncompressed_size;
}

// The folders that the entries lie in, each looked at once with the entries: an entry is whole
// only when every folder on its way is a folder, not a link to one, so that nothing the check
// passes (and nothing the launch then changes) lies outside the destination. Each folder knows
// the one above it, so that the check of an entry looks up one name, and only when the entry
// before it lay in another folder (entries come folder by folder): what this costs grows with
// the folders, not with the files.
class FoldersOnTheWay {
  public:
    // Adds to `paths` (the entries' own, `is_directory` telling which are a directory entry's)
    // the destination itself and every folder that they lie in and that no directory entry
    // names already.
    FoldersOnTheWay(std::vector<std::string_view>& paths, const std::vector<bool>& is_directory)
        : paths_(paths) {
        const std::size_t entries = paths.size();
        folders_.push_back({entries, kDestination, Known::Unknown});
        slots_.try_emplace(std::string_view(), kDestination);
        paths.emplace_back(".");
        for (std::size_t at = 0; at < entries; ++at) {
            if (is_directory[at] && slots_.try_emplace(paths[at], folders_.size()).second)
                folders_.push_back({at, kUnknown, Known::Unknown});
        }
        for (std::size_t at = 0; at < entries; ++at)
            (void)slot_of_folder_of(at);
    }

    // Whether the folders on the way to the entry at `entry` in the paths (from the destination
    // down to the one that holds it) are all folders, from the statuses of the paths.
    bool are_folders(std::size_t entry, const std::vector<Status>& statuses) {
        // Up to the first folder already known (a package may nest deeply: no recursion),
        // then down again.
        unknown_.clear();
        Known above = Known::Folders;
        for (std::size_t slot = slot_of_folder_of(entry);; slot = folders_[slot].above) {
            if (folders_[slot].known != Known::Unknown) {
                above = folders_[slot].known;
                break;
            }
            unknown_.push_back(slot);
            if (slot == kDestination)
                break;
        }
        for (std::size_t i = unknown_.size(); i-- > 0;) {
            Folder& folder = folders_[unknown_[i]];
            if (above == Known::Folders && !is_directory(statuses[folder.place]))
                above = Known::NotFolders;
            folder.known = above;
        }
        return above == Known::Folders;
    }

  private:
    static constexpr std::size_t kDestination = 0;
    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    enum class Known : std::uint8_t { Unknown, Folders, NotFolders };
    struct Folder {
        std::size_t place;  // in the paths
        std::size_t above;  // the folder that holds it
        Known known;        // whether it and the folders above it are all folders
    };

    // The folder that holds the entry at `entry`: the last one's when it is the same.
    std::size_t slot_of_folder_of(std::size_t entry) {
        const std::string_view folder = parent_of(paths_[entry]);
        if (last_slot_ == kUnknown || folder != last_folder_) {
            last_folder_ = folder;
            last_slot_ = slot_of(folder);
        }
        return last_slot_;
    }

    // The folder named `folder`, added with the folders above it where they are new.
    std::size_t slot_of(std::string_view folder) {
        std::size_t first = kUnknown;
        std::size_t below = kUnknown;
        for (;; folder = parent_of(folder)) {
            const auto [found, added] = slots_.try_emplace(folder, folders_.size());
            const std::size_t slot = found->second;
            if (added) {
                folders_.push_back({paths_.size(), kUnknown, Known::Unknown});
                paths_.push_back(folder);
            }
            if (first == kUnknown)
                first = slot;
            if (below != kUnknown)
                folders_[below].above = slot;
            if (slot == kDestination || folders_[slot].above != kUnknown)
                return first;
            below = slot;
        }
    }

    std::vector<std::string_view>& paths_;
    std::unordered_map<std::string_view, std::size_t> slots_;  // by name, "" the destination
    std::vector<Folder> folders_;                              // by slot
    std::string_view last_folder_;
    std::size_t last_slot_ = kUnknown;
    std::vector<std::size_t> unknown_;  // are_folders' own, kept for reuse
};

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
    std::vector<bool> is_directory_entry;
    looked_at.reserve(entries->size());
    paths.reserve(entries->size());
    is_directory_entry.reserve(entries->size());
    for (std::size_t index = entries->size(); index-- > 0;) {
        const ZipEntry& entry = (*entries)[index];
        if (!later_names.insert(entry.name).second && !entry.is_directory())
            continue;
        looked_at.push_back(index);
        paths.push_back(without_trailing_slashes(entry.name));
        is_directory_entry.push_back(entry.is_directory());
    }
    FoldersOnTheWay folders(paths, is_directory_entry);
    // Names themselves are not followed either: a link where the package has a file or a
    // folder is damage, whatever it points to.
    const std::vector<Status> statuses = files.statuses_below(destination, paths);

    std::vector<DamagedEntry> damaged;
    for (std::size_t at = looked_at.size(); at-- > 0;) {
        const ZipEntry& entry = (*entries)[looked_at[at]];
        // A directory entry is whole where unpacking leaves it: its folder, or nothing (the
        // unpack makes a directory entry's own folder only when a file goes below it).
        const bool here = entry.is_directory()
                              ? is_directory(statuses[at]) || is_absent(statuses[at])
                              : file_is_whole(statuses[at], entry);
        if (!here || !folders.are_folders(at, statuses))
            damaged.push_back({looked_at[at], entry.name});
    }
    return damaged;
}

std::expected<void, Error> clear_way_for(const std::vector<DamagedEntry>& damaged,
                                         const std::filesystem::path& destination,
                                         files::FileSystem& files) {
    for (const DamagedEntry& entry : damaged) {
        // The folders on the way to the entry, and a directory entry's own folder: whatever
        // stands there and is not a folder goes (a link to one too). Below a missing folder
        // there is nothing.
        const std::string_view folders =
            entry.is_directory() ? without_trailing_slashes(entry.name) : parent_of(entry.name);
        std::filesystem::path path = destination;
        bool blocked = false;
        for (const std::filesystem::path& component : std::filesystem::path(folders)) {
            path /= component;
            const auto status = files.symlink_status(path);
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
        // A folder where the file must be cannot be renamed over; a link there goes too, so
        // that the file unpacked in its place owes nothing to what it pointed to.
        const std::filesystem::path target = destination / entry.name;
        const auto status = files.symlink_status(target);
        if (!status || !*status)
            continue;
        if ((*status)->type == S_IFDIR) {
            if (auto removed = files.remove_tree(target); !removed)
                return std::unexpected(Error::NotWritable{target.parent_path(), removed.error()});
        } else if ((*status)->type == S_IFLNK) {
            if (auto removed = files.remove(target); !removed)
                return std::unexpected(Error::NotWritable{target.parent_path(), removed.error()});
        }
    }
    return {};
}

}  // namespace logic::unzip
