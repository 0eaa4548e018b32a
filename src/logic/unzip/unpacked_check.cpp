#include "logic/unzip/unpacked_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logic/base/batches.hpp"
#include "logic/unzip/entry_name.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace logic::unzip {
namespace {

using Status = std::expected<std::optional<files::FileStatus>, IoError>;

// What the check keeps of an entry: its name (where the central directory holds it, unless it
// had to be decoded) and the size it declares.
struct Entry {
    std::string_view name;
    std::uint64_t size = 0;

    bool is_directory() const { return name.ends_with('/'); }
};

// What stands at a path that the check looks at, as much as the check needs of it.
enum class Seen : std::uint8_t {
    Nothing,    // no such name
    Folder,     // a directory, not a link to one
    WholeFile,  // a regular file of the size that the entry there declares
    // Anything else: a file of another size, a link, a FIFO... A status that cannot be taken
    // counts too: the repair will meet the same path and say what is wrong with it.
    Other,
};

// `status` as the check sees it; `declared_size` is that of a file entry at the path (nothing for
// a folder, which no file size makes whole).
Seen seen_as(const Status& status, std::optional<std::uint64_t> declared_size) {
    if (!status)
        return Seen::Other;
    if (!*status)
        return Seen::Nothing;
    if ((*status)->type == S_IFDIR)
        return Seen::Folder;
    if ((*status)->type == S_IFREG && declared_size && (*status)->size == *declared_size)
        return Seen::WholeFile;
    return Seen::Other;
}

// The names of the entries met so far, each found again by its hash: a slot per entry in one
// table, rather than an allocation per name.
class NameSet {
  public:
    // For the names of `entries`, which must outlive the set.
    explicit NameSet(const std::vector<Entry>& entries)
        : entries_(entries),
          slots_(std::bit_ceil(std::max<std::size_t>(2 * entries.size(), 16)), kFree) {}

    // Adds the name of the entry at `index`; false when an entry of that name was there already.
    bool insert(std::size_t index) {
        const std::string_view name = entries_[index].name;
        const std::size_t mask = slots_.size() - 1;
        const std::size_t hash = std::hash<std::string_view>{}(name);
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            if (slots_[slot] == kFree) {
                slots_[slot] = index;
                return true;
            }
            if (entries_[slots_[slot]].name == name)
                return false;
        }
    }

  private:
    static constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    const std::vector<Entry>& entries_;
    std::vector<std::size_t> slots_;  // an entry's index, or kFree
};

// The statuses are asked for a run of this many paths at a time, and a thread joins in for
// every kPathsPerThread paths, up to kMostThreads in all: each status is a system call, which
// the kernel answers on several cores at once, so that the check of a large client takes a
// fraction of the time that one thread would. A small one is looked at by the calling thread
// alone.
constexpr std::size_t kPathsPerRun = 256;
constexpr std::size_t kPathsPerThread = 4096;
constexpr std::size_t kMostThreads = 4;

// Hands the statuses of `paths` below `destination` to `take(first, statuses)`, a run at a time
// (`first`: the run's place in `paths`), from the calling thread and the ones that join it;
// every run once, in no set order. Threads that the system does not give leave their share to
// the others.
void look_at_all(files::FileSystem& files, const std::filesystem::path& destination,
                 std::span<const std::string_view> paths,
                 const std::function<void(std::size_t first, const std::vector<Status>&)>& take) {
    const std::size_t threads =
        std::clamp<std::size_t>(paths.size() / kPathsPerThread, 1, kMostThreads);
    for_each_batch(paths.size(), kPathsPerRun, threads, [&](std::size_t first, std::size_t end) {
        take(first, files.statuses_below(destination, paths.subspan(first, end - first)));
    });
}

// The folders that the entries lie in, each looked at once with the entries: an entry is whole
// only when every folder on its way is a folder, not a link to one, so that nothing the check
// passes (and nothing the launch then changes) lies outside the destination. Each folder knows
// the one above it, so that the check of an entry looks up one name, and only when the entry
// before it lay in another folder (entries come folder by folder): what this costs grows with
// the folders, not with the files.
class FoldersOnTheWay {
  public:
    // The folders of the entries at `paths` (`is_directory` telling which are a directory
    // entry's): those that directory entries name, at the entries' places in `paths`, and the
    // others (the destination itself first) at places after them, in `more_paths()`. Both must
    // outlive this.
    FoldersOnTheWay(std::span<const std::string_view> paths, const std::vector<bool>& is_directory)
        : paths_(paths) {
        folders_.push_back({paths.size(), kDestination, Known::Unknown});
        slots_.try_emplace(std::string_view(), kDestination);
        more_paths_.emplace_back(".");
        for (std::size_t at = 0; at < paths.size(); ++at) {
            if (is_directory[at] && slots_.try_emplace(paths[at], folders_.size()).second)
                folders_.push_back({at, kUnknown, Known::Unknown});
        }
        for (std::size_t at = 0; at < paths.size(); ++at)
            (void)slot_of_folder_of(at);
    }

    // The paths of the folders that no directory entry names, to be looked at after the
    // entries' own.
    std::span<const std::string_view> more_paths() const { return more_paths_; }

    // Whether the folders on the way to the entry at `entry` in the paths (from the destination
    // down to the one that holds it) are all folders, from what was seen at the paths.
    bool are_folders(std::size_t entry, const std::vector<Seen>& seen) {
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
            if (above == Known::Folders && seen[folder.place] != Seen::Folder)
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
        std::size_t place;  // in the entries' paths, then in more_paths_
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
                folders_.push_back({paths_.size() + more_paths_.size(), kUnknown, Known::Unknown});
                more_paths_.push_back(folder);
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

    std::span<const std::string_view> paths_;
    std::vector<std::string_view> more_paths_;
    std::unordered_map<std::string_view, std::size_t> slots_;  // by name, "" the destination
    std::vector<Folder> folders_;                              // by slot
    std::string_view last_folder_;
    std::size_t last_slot_ = kUnknown;
    std::vector<std::size_t> unknown_;  // are_folders' own, kept for reuse
};

}  // namespace

std::expected<std::vector<DamagedEntry>, Error> find_damaged_entries(
    ArchiveSource& archive, const std::filesystem::path& destination, files::FileSystem& files) {
    std::vector<std::uint8_t> directory;  // the central directory, when the archive is a file
    std::deque<std::string> decoded;      // the names that are not stored as their UTF-8 text
    std::vector<Entry> entries;
    auto walked = walk_central_directory(archive, directory, [&](const CentralHeader& header) {
        std::string_view name = header.stored_name;
        if (!decodes_to_itself(name, header.name_is_utf8()))
            name = decoded.emplace_back(decode_entry_name(name, header.name_is_utf8()));
        entries.push_back({name, header.uncompressed_size});
    });
    if (!walked)
        return std::unexpected(walked.error());

    for (const Entry& entry : entries) {
        if (auto problem = unsafe_name_problem(entry.name))
            return std::unexpected(Error::UnsafeName{std::string(entry.name), *problem});
    }

    // What is at each entry's path: a directory entry's without its trailing "/" (which would
    // make a file in its place look missing). Of several entries with the same name only the
    // last one's file stays; the others are not looked at.
    std::vector<std::size_t> looked_at;
    std::vector<std::string_view> paths;
    std::vector<bool> is_directory_entry;
    looked_at.reserve(entries.size());
    paths.reserve(entries.size());
    is_directory_entry.reserve(entries.size());
    {
        NameSet later_names(entries);  // gone before the statuses are asked
        for (std::size_t index = entries.size(); index-- > 0;) {
            const Entry& entry = entries[index];
            if (!later_names.insert(index) && !entry.is_directory())
                continue;
            looked_at.push_back(index);
            paths.push_back(without_trailing_slashes(entry.name));
            is_directory_entry.push_back(entry.is_directory());
        }
    }
    FoldersOnTheWay folders(paths, is_directory_entry);
    // Names themselves are not followed either: a link where the package has a file or a
    // folder is damage, whatever it points to. Each thread writes what it saw at its own paths.
    const std::size_t entries_looked_at = looked_at.size();
    std::vector<Seen> seen(paths.size() + folders.more_paths().size(), Seen::Other);
    look_at_all(files, destination, paths,
                [&](std::size_t first, const std::vector<Status>& statuses) {
                    for (std::size_t i = 0; i < statuses.size(); ++i) {
                        const std::size_t at = first + i;
                        std::optional<std::uint64_t> declared_size;
                        if (!is_directory_entry[at])
                            declared_size = entries[looked_at[at]].size;
                        seen[at] = seen_as(statuses[i], declared_size);
                    }
                });
    look_at_all(files, destination, folders.more_paths(),
                [&](std::size_t first, const std::vector<Status>& statuses) {
                    for (std::size_t i = 0; i < statuses.size(); ++i)
                        seen[paths.size() + first + i] = seen_as(statuses[i], std::nullopt);
                });

    std::vector<DamagedEntry> damaged;
    for (std::size_t at = entries_looked_at; at-- > 0;) {
        const Entry& entry = entries[looked_at[at]];
        // A directory entry is whole where unpacking leaves it: its folder, or nothing (the
        // unpack makes a directory entry's own folder only when a file goes below it).
        const bool here = entry.is_directory()
                              ? seen[at] == Seen::Folder || seen[at] == Seen::Nothing
                              : seen[at] == Seen::WholeFile;
        if (!here || !folders.are_folders(at, seen))
            damaged.push_back({looked_at[at], std::string(entry.name)});
    }
    return damaged;
}

UnpackedCheck check_unpacked(const std::filesystem::path& archive_path,
                             const std::filesystem::path& destination, files::FileSystem& files) {
    UnpackedCheck check{archive_path, FileSource::open(archive_path), std::vector<DamagedEntry>()};
    if (!check.archive)
        check.damaged = std::unexpected(Error::ReadArchive{check.archive.error()});
    else
        check.damaged = find_damaged_entries(*check.archive, destination, files);
    return check;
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
