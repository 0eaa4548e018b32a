#include "logic/unzip/unpack.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "logic/base/late_release.hpp"
#include "logic/base/saturating.hpp"
#include "logic/unzip/bzip2_blocks.hpp"
#include "logic/unzip/decode_ahead.hpp"
#include "logic/unzip/entry_decoder.hpp"
#include "logic/unzip/entry_name.hpp"
#include "logic/unzip/unchanged_files.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace logic::unzip {
namespace {

class FileSink : public ByteSink {
  public:
    FileSink(files::WritableFile& file, const std::filesystem::path& target)
        : file_(file), target_(target) {}

    [[nodiscard]] std::expected<void, Error> write(std::span<const std::uint8_t> bytes) override {
        if (auto written = file_.write(bytes); !written)
            return std::unexpected(Error::Io{target_, written.error()});
        return {};
    }

    bool can_restart() const override { return true; }

    [[nodiscard]] std::expected<void, Error> restart() override {
        if (auto emptied = file_.truncate(); !emptied)
            return std::unexpected(Error::Io{target_, emptied.error()});
        return {};
    }

  private:
    files::WritableFile& file_;
    const std::filesystem::path& target_;
};

// Takes an entry's bytes only for the decoder to check them.
class CheckingSink : public ByteSink {
  public:
    [[nodiscard]] std::expected<void, Error> write(std::span<const std::uint8_t>) override {
        return {};
    }
    bool can_restart() const override { return true; }
    [[nodiscard]] std::expected<void, Error> restart() override { return {}; }
};

// How a file entry's target compares with what the entry holds.
enum class Content : std::uint8_t {
    Differs,      // or nothing is there
    SizeMatches,  // a regular file of the entry's size: its bytes are to be compared
    Same,         // the entry's bytes already: the file is left as it is
};

// An entry that will be unpacked, as found before anything is written.
// Kept small: a package may hold a hundred thousand entries.
struct Planned {
    // What a file entry's target is now.
    struct Existing {
        std::uint64_t allocated = 0;  // of the name itself: what replacing it gives back
        // The type and permission bits of what the name leads to: a link's are those of the
        // file it points to, which carry over to its replacement as a file's own do.
        mode_t mode = 0;
        std::uint16_t links = 0;  // 0: nothing is there (or it could not be looked at)
        Content content = Content::Differs;
        explicit operator bool() const { return links != 0; }
        mode_t type() const { return mode & S_IFMT; }
        mode_t permissions() const { return mode & 07777; }
    };

    const ZipEntry* entry;
    std::string_view name;  // below the destination, the strip applied
    Existing existing;
    bool is_directory() const { return name.ends_with('/'); }
    bool is_unchanged() const { return existing.content == Content::Same; }
    // Whether the unpack decodes the entry's data: a file's that is written, or, when the caller
    // asks, one's that is left as it is too (to check it).
    bool decodes_data(const UnpackOptions& options) const {
        return !is_directory() && (!is_unchanged() || options.checks_unchanged_data);
    }
};

// Whether a folder below the destination is there, as the planning found it.
enum class FolderState : std::uint8_t {
    Absent,  // nothing is below it either
    Folder,
    Other,  // a file, or what could not be looked at: each name below it is looked at
};

// The folders whose state the planning needed, by their names below the destination ("" for the
// destination itself); the names are parts of the entries' names. A folder that is absent
// answers for every name below it, so a fresh install looks at each folder once instead of
// at each file.
using KnownFolders = std::unordered_map<std::string_view, FolderState>;

struct Plan {
    std::vector<Planned> entries;
    KnownFolders folders;
    // The entry that stops the unpack once the planned ones are laid out.
    std::optional<Error> refusal;
    // What stands at the destination is not a folder (a file, a link): it goes at the first
    // change, and everything is laid out anew.
    bool clears_destination = false;
    // The room on the disk beyond what the plan needs at most (the reserve kept): what the
    // replaced files that the late release holds may keep from the disk meanwhile, without the
    // unpack ever needing more room than was checked.
    std::uint64_t spare_bytes = 0;
};

FolderState folder_state(files::FileSystem& files, const std::filesystem::path& destination,
                         std::string_view folder, KnownFolders& known) {
    if (const auto found = known.find(folder); found != known.end())
        return found->second;
    FolderState state = FolderState::Other;
    if (!folder.empty() &&
        folder_state(files, destination, parent_of(folder), known) == FolderState::Absent) {
        state = FolderState::Absent;
    } else {
        auto status = files.status(folder.empty() ? destination : destination / folder);
        if (status && !*status)
            state = FolderState::Absent;
        else if (status && (*status)->type == S_IFDIR)
            state = FolderState::Folder;
    }
    known.emplace(folder, state);
    return state;
}

// What stands at a file entry's target. A target that cannot be looked at gives nothing back;
// writing it will say why.
Planned::Existing existing_at(files::FileSystem& files, const std::filesystem::path& target,
                              const ZipEntry& entry) {
    Planned::Existing existing;
    auto status = files.symlink_status(target);
    if (!status || !*status)
        return existing;
    const files::FileStatus& found = **status;
    existing.allocated = found.allocated;
    existing.links = static_cast<std::uint16_t>(
        std::clamp<std::uint64_t>(found.links, 1, std::numeric_limits<std::uint16_t>::max()));
    existing.mode = found.type | found.permissions;
    if (found.type == S_IFREG && found.size == entry.uncompressed_size)
        existing.content = Content::SizeMatches;
    // A link is never the entry's file, whatever it leads to: it is replaced.
    if (found.type == S_IFLNK) {
        if (auto followed = files.status(target); followed && *followed)
            existing.mode = (*followed)->type | (*followed)->permissions;
    }
    return existing;
}

Plan plan_entries(const std::vector<ZipEntry>& entries, const std::filesystem::path& destination,
                  files::FileSystem& files, const UnpackOptions& options) {
    Plan plan;
    plan.entries.reserve(entries.size());
    // The destination is the caller's own name: whatever else than a folder stands there is
    // not looked through (a link would lead the files elsewhere) but replaced.
    if (const auto at_destination = files.symlink_status(destination);
        at_destination && *at_destination && (*at_destination)->type != S_IFDIR) {
        plan.clears_destination = true;
        plan.folders.emplace(std::string_view(), FolderState::Absent);
    }
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const ZipEntry& entry = entries[index];
        if (options.selects && !options.selects(index))
            continue;
        if (auto supported = check_decodable(entry); !supported) {
            plan.refusal = supported.error();
            break;
        }
        if (auto problem = unsafe_name_problem(entry.name)) {
            plan.refusal = Error::UnsafeName{entry.name, *problem};
            break;
        }
        auto name = strip_components(entry.name, options.strip);
        if (!name)
            continue;
        Planned planned{&entry, *name, {}};
        if (!planned.is_directory() && folder_state(files, destination, parent_of(planned.name),
                                                    plan.folders) != FolderState::Absent)
            planned.existing = existing_at(files, destination / planned.name, entry);
        plan.entries.push_back(planned);
    }
    return plan;
}

// Tells which files whose size matches already hold their entry's bytes: those are left as they
// are. A name that the plan lays out more than once is always written: the file found there is
// what the first of its entries replaces, not what the last one would.
void find_unchanged(files::FileSystem& files, const std::filesystem::path& destination,
                    std::vector<Planned>& planned, Decoding decoding) {
    // Only file entries are found of the entry's size.
    const bool any = std::any_of(planned.begin(), planned.end(), [](const Planned& entry) {
        return entry.existing.content == Content::SizeMatches;
    });
    if (!any)
        return;
    std::vector<std::string_view> names;
    for (const Planned& entry : planned) {
        if (!entry.is_directory())
            names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    std::vector<Planned*> candidates;
    std::vector<ExpectedContent> expected;
    for (Planned& entry : planned) {
        if (entry.existing.content != Content::SizeMatches)
            continue;
        const auto [first, last] = std::equal_range(names.begin(), names.end(), entry.name);
        if (last - first > 1) {
            entry.existing.content = Content::Differs;
            continue;
        }
        candidates.push_back(&entry);
        expected.push_back({entry.name, entry.entry->uncompressed_size, entry.entry->crc32});
    }
    const std::vector<std::uint8_t> unchanged = find_unchanged_files(
        files, destination, expected,
        decoding == Decoding::Parallel ? Checking::Parallel : Checking::OnCallingThread);
    for (std::size_t index = 0; index < candidates.size(); ++index)
        candidates[index]->existing.content = unchanged[index] ? Content::Same : Content::Differs;
}

// The folders an entry's name lies in, "" (the destination) first: "a/b/c" lies in "", "a"
// and "a/b".
void add_folders_of(std::string_view name, std::set<std::string, std::less<>>& folders) {
    std::string_view parent = parent_of(name);
    folders.emplace();
    while (!parent.empty()) {
        if (!folders.emplace(parent).second)
            return;  // its own parents are in too
        parent = parent_of(parent);
    }
}

// The destination, or its closest ancestor that exists: where the files will go. Counts the
// folders in between, which the unpack will create.
std::filesystem::path existing_folder(files::FileSystem& files,
                                      const std::filesystem::path& destination,
                                      std::uint64_t& missing) {
    std::filesystem::path folder = destination;
    missing = 0;
    for (;;) {
        if (folder.empty())
            return ".";
        auto status = files.status(folder);
        if (status && *status)
            return folder;
        if (folder.parent_path() == folder)
            return folder;
        ++missing;
        folder = folder.parent_path();
    }
}

// What laying the plan out takes from the file system at most, at any moment.
struct Room {
    std::uint64_t bytes = 0;
    std::uint64_t inodes = 0;
};

// Each new folder takes an inode and a block.
Room folders_needed(files::FileSystem& files, const std::filesystem::path& destination,
                    const std::vector<Planned>& planned, const KnownFolders& known,
                    std::uint64_t missing_above) {
    std::set<std::string, std::less<>> folders;
    std::set<std::string, std::less<>> existing;  // known to exist: a file is there already
    for (const Planned& entry : planned) {
        add_folders_of(entry.name, folders);
        if (entry.existing)
            add_folders_of(entry.name, existing);
    }
    // A set sorts a folder before the folders in it, so a folder is known to be new (without a
    // look at the disk) when the one that holds it is.
    std::set<std::string, std::less<>> created;
    for (const std::string& folder : folders) {
        if (existing.contains(folder))
            continue;
        const std::string_view holder = parent_of(folder);
        const bool holder_created = !folder.empty() && created.contains(holder);
        bool is_new = holder_created;
        if (!holder_created) {
            if (const auto found = known.find(folder); found != known.end()) {
                is_new = found->second == FolderState::Absent;
            } else {
                auto status = files.status(destination / folder);
                is_new = status && !*status;
            }
        }
        if (is_new)
            created.insert(folder);
    }
    // The destination itself is among the folders above it that are missing.
    created.erase("");
    Room room;
    room.inodes = created.size() + missing_above;
    return room;
}

// Each file is written in full beside the one it replaces, which is given back when the new
// one is renamed over it; every file takes whole blocks. A file that already holds its entry's
// bytes takes no room: it is left as it is.
Room files_needed(const std::vector<Planned>& planned, const files::SpaceInfo& space) {
    // Names written earlier in this unpack, with the room their files take: that is what a
    // later entry of the same name gives back.
    std::unordered_map<std::string_view, std::uint64_t> written;
    std::uint64_t taken = 0;
    std::uint64_t given_back = 0;
    Room room;
    bool replaces = false;
    for (const Planned& entry : planned) {
        // A file left as it is takes nothing and gives nothing back.
        if (entry.is_directory() || entry.is_unchanged())
            continue;
        const std::uint64_t size = space.in_blocks(entry.entry->uncompressed_size);
        taken = saturating_add(taken, size);
        if (taken > given_back)
            room.bytes = std::max(room.bytes, taken - given_back);
        const auto [earlier, first_time] = written.try_emplace(entry.name, size);
        if (!first_time) {
            given_back = saturating_add(given_back, earlier->second);
            earlier->second = size;
            replaces = true;
        } else if (entry.existing) {
            // A file with other names keeps its blocks when this one goes.
            if (entry.existing.type() == S_IFREG && entry.existing.links == 1)
                given_back = saturating_add(given_back, entry.existing.allocated);
            replaces = true;
        } else {
            ++room.inodes;
        }
    }
    // A file that replaces another holds a second inode until its rename.
    if (replaces)
        ++room.inodes;
    return room;
}

[[nodiscard]] std::expected<void, Error> check_space(files::FileSystem& files,
                                                     const std::filesystem::path& destination,
                                                     Plan& plan) {
    const std::vector<Planned>& planned = plan.entries;
    std::uint64_t missing_above = 0;
    // A destination to clear is made anew, in the folder that holds it.
    const std::filesystem::path folder = existing_folder(
        files, plan.clears_destination ? destination.parent_path() : destination, missing_above);
    if (plan.clears_destination)
        ++missing_above;
    auto space = files.space(folder);
    if (!space)
        return std::unexpected(Error::Io{folder, space.error()});
    const Room for_files = files_needed(planned, *space);
    const Room for_folders =
        folders_needed(files, destination, planned, plan.folders, missing_above);
    const std::uint64_t bytes = saturating_add(
        saturating_add(for_files.bytes, for_folders.inodes * space->block_size), space->reserve());
    if (bytes > space->available)
        return std::unexpected(Error::NotEnoughSpace{bytes, space->available});
    plan.spare_bytes = space->available - bytes;
    const std::uint64_t inodes = for_files.inodes + for_folders.inodes;
    if (space->available_inodes && inodes > *space->available_inodes)
        return std::unexpected(Error::NotEnoughInodes{inodes, *space->available_inodes});
    return {};
}

// The folder, or where it does not exist yet the closest ancestor that does, with what it is.
struct ExistingFolder {
    std::filesystem::path path;
    std::optional<files::FileStatus> status;
};

ExistingFolder closest_existing(files::FileSystem& files, std::filesystem::path folder) {
    for (;;) {
        if (folder.empty())
            folder = ".";
        auto status = files.status(folder);
        if ((status && *status) || folder.parent_path() == folder || folder == ".")
            return {folder, status ? *status : std::nullopt};
        folder = folder.parent_path();
    }
}

// Every folder that files will go into must take new names. Otherwise the unpack would fail at
// its first write, after the caller has let go of the build that the destination holds.
[[nodiscard]] std::expected<void, Error> check_writable(files::FileSystem& files,
                                                        const std::filesystem::path& destination,
                                                        const Plan& plan) {
    std::unordered_set<std::string_view> parents;
    std::unordered_set<std::string> checked;
    const auto check = [&](const std::filesystem::path& folder) -> std::expected<void, Error> {
        ExistingFolder existing = closest_existing(files, folder);
        if (!checked.insert(existing.path.native()).second)
            return {};
        // A file where a folder must be made stops the unpack as surely as a read-only folder,
        // with the error that making the folder would give, naming the path in the way.
        if (existing.status && existing.status->type != S_IFDIR)
            return std::unexpected(
                Error::CreateFolder{existing.path, IoError::from_errno(ENOTDIR)});
        if (auto writable = files.check_writable(existing.path); !writable)
            return std::unexpected(Error::NotWritable{existing.path, writable.error()});
        return {};
    };
    // Every folder below a destination made anew is new: only the one that holds it is written
    // in.
    if (plan.clears_destination)
        return check(destination.parent_path());
    if (auto destination_writable = check(destination); !destination_writable)
        return destination_writable;
    for (const Planned& entry : plan.entries) {
        const std::string_view parent = parent_of(entry.name);
        // A file left as it is takes no new name.
        if (entry.is_unchanged() || parent.empty() || !parents.insert(parent).second)
            continue;
        if (auto writable = check(destination / parent); !writable)
            return writable;
    }
    return {};
}

// Whether an entry is decoded ahead of its writing: one that can be held whole. A larger one
// would only stream through memory to the writer, a copy that costs more than decoding ahead
// gains: the writer decodes it straight into its file when it gets there (a large bzip2 entry
// block by block on two threads), while the entries after it decode ahead.
bool decoded_ahead(const ZipEntry& entry) {
    return !decodes_block_by_block(entry) && entry.uncompressed_size <= DecodeAhead::kAheadBudget;
}

// The threads that decode the plan's files ahead of their writing; nothing when the system
// gives no threads, and the files decode one after the other.
std::unique_ptr<DecodeAhead> decode_ahead(ArchiveSource& archive, const std::vector<Planned>& plan,
                                          const UnpackOptions& options) {
    std::vector<const ZipEntry*> files;
    for (const Planned& planned : plan) {
        if (planned.decodes_data(options) && decoded_ahead(*planned.entry))
            files.push_back(planned.entry);
    }
    if (files.empty())
        return nullptr;
    auto ahead = std::make_unique<DecodeAhead>(archive, std::move(files));
    if (!ahead->start())
        return nullptr;
    return ahead;
}

// Removes the temporaries that an unpack stopped before their rename (killed, the machine
// off) left below the destination. Only names of the updater's own temporary form go, and
// none that the package itself holds, whether this unpack lays it out or not (a repair lays out
// a few): a file of the package or of the player never does.
void remove_leftover_temporaries(files::FileSystem& files, const std::filesystem::path& destination,
                                 const std::vector<ZipEntry>& entries, std::size_t strip) {
    std::set<std::filesystem::path> own;
    for (const ZipEntry& entry : entries) {
        const auto name = strip_components(entry.name, strip);
        if (!name)
            continue;
        std::filesystem::path path(*name);
        if (files::is_temporary_name(path.filename().native()))
            own.insert(std::move(path));
    }
    // What cannot be looked at or removed is only space: the next install tries again.
    std::vector<std::filesystem::path> leftovers;
    (void)files.walk(
        destination, [&](const std::filesystem::path& relative, files::EntryKind kind) {
            if (kind == files::EntryKind::File &&
                files::is_temporary_name(relative.filename().native()) && !own.contains(relative))
                leftovers.push_back(relative);
        });
    for (const std::filesystem::path& relative : leftovers)
        (void)files.remove(destination / relative);
}

class Unpacker {
  public:
    Unpacker(ArchiveSource& archive, const std::filesystem::path& destination,
             files::FileSystem& files, const UnpackOptions& options, DecodeAhead* ahead,
             const Plan& plan)
        : archive_(archive),
          destination_(destination),
          files_(files),
          options_(options),
          ahead_(ahead),
          clears_destination_(plan.clears_destination),
          decoder_(options.decoding == Decoding::OneByOne ? EntryDecoder::Ways::Reference
                                                          : EntryDecoder::Ways::Fastest),
          release_(plan.spare_bytes) {}

    [[nodiscard]] std::expected<void, Error> unpack_entry(const Planned& planned,
                                                          UnpackCounts& counts) {
        if (auto cleared = clear_destination(); !cleared)
            return cleared;
        if (auto parent = create_parent(parent_of(planned.name)); !parent)
            return parent;
        if (planned.is_directory()) {
            ++counts.directories;
            return {};
        }
        // Its folder is still made durable with the rest: a file that an earlier run wrote and
        // was stopped before it synced it is left as it is too.
        if (planned.is_unchanged()) {
            if (planned.decodes_data(options_)) {
                CheckingSink sink;
                if (auto checked = decode(*planned.entry, sink); !checked)
                    return checked;
            }
            ++counts.files;
            return {};
        }
        if (auto written = write_file(planned); !written)
            return written;
        ++counts.files;
        return {};
    }

    // Everything this unpack wrote reaches the disk: each file system that holds a folder it
    // wrote into is synced once. One sync of a whole file system costs far less than one per
    // file when a package holds many files (see bench/durability).
    [[nodiscard]] std::expected<void, Error> make_durable() {
        for (const auto& [device, file_system] : file_systems_) {
            if (auto synced = file_system.sync->sync(); !synced)
                return std::unexpected(Error::Io{file_system.folder, synced.error()});
        }
        return {};
    }

  private:
    // A file or link where the destination folder belongs goes, once, before the folder is
    // made in its place.
    [[nodiscard]] std::expected<void, Error> clear_destination() {
        if (!clears_destination_)
            return {};
        clears_destination_ = false;
        if (auto removed = files_.remove(destination_);
            !removed && removed.error().os_code() != ENOENT)
            return std::unexpected(Error::CreateFolder{destination_, removed.error()});
        return {};
    }

    [[nodiscard]] std::expected<void, Error> create_parent(std::string_view relative) {
        // Packages list many files per folder: skip the work when the folder was just made.
        if (created_ && relative == last_parent_)
            return {};
        const std::filesystem::path folder = destination_ / relative;
        if (auto made = files_.create_directories(folder); !made)
            return std::unexpected(Error::CreateFolder{folder, made.error()});
        created_ = true;
        last_parent_.assign(relative);
        if (written_folders_.emplace(relative).second)
            return watch_file_system_of(folder);
        return {};
    }

    // A folder about to be written into for the first time: its file system is to be synced
    // at the end, and is watched from now on for writes that fail on their way to the disk.
    // (A folder below the destination may be on another one: a mount, a link to a folder.)
    [[nodiscard]] std::expected<void, Error> watch_file_system_of(
        const std::filesystem::path& folder) {
        auto status = files_.status(folder);
        if (!status)
            return std::unexpected(Error::Io{folder, status.error()});
        const std::uint64_t device = *status ? (*status)->device : 0;
        if (file_systems_.contains(device))
            return {};
        auto sync = files_.sync_later(folder);
        if (!sync)
            return std::unexpected(Error::Io{folder, sync.error()});
        file_systems_.emplace(device, WrittenFileSystem{folder, std::move(*sync)});
        return {};
    }

    // A file whose name is free, where the caller allows it, is written straight to its name:
    // nothing is replaced, so a rename would add nothing. Otherwise the data goes to a new file
    // that replaces the target in one step once it is complete: a running program keeps the
    // file it was started from, and nothing changes under a process that has the old file
    // mapped. A name taken since the planning (by a link, or an earlier entry of the same
    // name) is replaced that way too.
    [[nodiscard]] std::expected<void, Error> write_file(const Planned& planned) {
        const std::filesystem::path target = destination_ / planned.name;
        std::optional<files::Temporary> created;
        if (options_.new_files_in_place && !planned.existing) {
            auto file = files_.create(target, files::Creation::Exclusive);
            if (file)
                created = files::Temporary{target, std::move(*file)};
            else if (file.error().os_code() != EEXIST)
                return std::unexpected(Error::Io{target, file.error()});
        }
        if (!created) {
            auto temporary = files::create_temporary(files_, target);
            if (!temporary)
                return std::unexpected(Error::Io{target, temporary.error()});
            created = std::move(*temporary);
        }
        const bool in_place = created->path == target;
        const std::filesystem::path& written = created->path;
        std::unique_ptr<files::WritableFile>& file = created->file;
        FileSink sink(*file, target);
        std::expected<void, Error> decoded = decode(*planned.entry, sink);
        if (!decoded && !decoded.error().is_data_fault()) {
            // The file is dropped: the failure above is what the caller must hear.
            (void)file->close();
            (void)files_.remove(written);
            return decoded;
        }
        // A file whose data is bad still takes its place with what decoded, so that the
        // folder shows how far the package got.
        auto placed = [&]() -> std::expected<void, IoError> {
            if (planned.existing && planned.existing.type() == S_IFREG) {
                if (auto kept = file->set_mode(planned.existing.permissions()); !kept)
                    return kept;
            }
            if (auto closed = file->close(); !closed)
                return closed;
            if (in_place)
                return {};
            return replace(written, target, planned);
        }();
        if (!placed) {
            (void)files_.remove(written);  // the failure to place it is what the caller hears
            return std::unexpected(Error::Io{target, placed.error()});
        }
        return decoded;
    }

    // The entry's bytes into `sink`: those decoded ahead, or decoded here.
    [[nodiscard]] std::expected<void, Error> decode(const ZipEntry& entry, ByteSink& sink) {
        if (ahead_ != nullptr && decoded_ahead(entry))
            return ahead_->take(files_taken_++, sink);
        if (ahead_ != nullptr)
            ahead_->set_writer_decoding(true);
        auto decoded = decoder_.decode(archive_, entry, sink);
        if (ahead_ != nullptr)
            ahead_->set_writer_decoding(false);
        return decoded;
    }

    // Renames the new file over the target. The file it replaces, held on to across the
    // rename, is let go of by the late release: the rename does not wait while its blocks are
    // given back. (Nothing is held where nothing that holds blocks was there.)
    [[nodiscard]] std::expected<void, IoError> replace(const std::filesystem::path& written,
                                                       const std::filesystem::path& target,
                                                       const Planned& planned) {
        std::unique_ptr<files::HeldFile> replaced;
        if (planned.existing.allocated > 0) {
            if (auto held = files_.hold(target))
                replaced = std::move(*held);
        }
        auto renamed = files_.rename(written, target);
        if (replaced)
            release_.give(std::move(replaced));
        return renamed;
    }

    ArchiveSource& archive_;
    const std::filesystem::path& destination_;
    files::FileSystem& files_;
    const UnpackOptions& options_;
    DecodeAhead* ahead_;       // decodes the files when set, in the order they are written
    bool clears_destination_;  // until the destination has been cleared
    std::size_t files_taken_ = 0;
    EntryDecoder decoder_;
    bool created_ = false;
    std::string last_parent_;
    std::set<std::string> written_folders_;  // relative to the destination
    struct WrittenFileSystem {
        std::filesystem::path folder;  // the first folder written into there
        std::unique_ptr<files::FileSystemSync> sync;
    };
    std::map<std::uint64_t, WrittenFileSystem> file_systems_;  // by device
    // Lets go of the replaced files, within the room that the plan has to spare; done with
    // them when the unpacker is.
    files::LateRelease release_;
};

// The unpacker's files made durable, on a thread of its own while the caller's `meanwhile`
// runs when there is one. Whatever the sync throws is thrown here.
[[nodiscard]] std::expected<void, Error> make_durable(Unpacker& unpacker,
                                                      const std::function<void()>& meanwhile) {
    if (!meanwhile)
        return unpacker.make_durable();
    std::expected<void, Error> durable;
    std::exception_ptr thrown;
    std::thread syncing([&] {
        try {
            durable = unpacker.make_durable();
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    try {
        meanwhile();
    } catch (...) {
        syncing.join();
        throw;
    }
    syncing.join();
    if (thrown)
        std::rethrow_exception(thrown);
    return durable;
}

}  // namespace

// Everything the planning read and decided, for the unpack to lay out. The entries' names that
// the plan refers to live in `entries`, which stays where it is while the plan moves.
struct UnpackPlan::State {
    ArchiveSource& archive;
    std::filesystem::path destination;
    files::FileSystem& files;
    UnpackOptions options;
    std::vector<ZipEntry> entries;
    Plan plan;
};

UnpackPlan::UnpackPlan(std::unique_ptr<State> state) : state_(std::move(state)) {}
UnpackPlan::UnpackPlan(UnpackPlan&&) noexcept = default;
UnpackPlan& UnpackPlan::operator=(UnpackPlan&&) noexcept = default;
UnpackPlan::~UnpackPlan() = default;

std::expected<UnpackPlan, Error> plan_unpack(ArchiveSource& archive,
                                             const std::filesystem::path& destination,
                                             files::FileSystem& files,
                                             const UnpackOptions& options) {
    auto entries = read_entries(archive);
    if (!entries)
        return std::unexpected(entries.error());
    auto state = std::make_unique<UnpackPlan::State>(
        UnpackPlan::State{archive, destination, files, options, std::move(*entries), {}});
    state->plan = plan_entries(state->entries, state->destination, files, state->options);
    find_unchanged(files, state->destination, state->plan.entries, options.decoding);
    const Plan& plan = state->plan;
    // A selection (a repair) lays out some entries of a package that held files when installed.
    const bool holds_a_file =
        options.selects ||
        std::any_of(plan.entries.begin(), plan.entries.end(),
                    [](const Planned& planned) { return !planned.is_directory(); });
    if (!holds_a_file && !plan.refusal)
        return std::unexpected(Error::InvalidArchive{Error::Defect::NoFiles});
    if (auto room = check_space(files, destination, state->plan); !room)
        return std::unexpected(room.error());
    if (!plan.entries.empty()) {
        if (auto writable = check_writable(files, destination, plan); !writable)
            return std::unexpected(writable.error());
    }
    // Refused before its first entry: there is nothing to lay out.
    if (plan.entries.empty() && plan.refusal)
        return std::unexpected(*plan.refusal);
    return UnpackPlan(std::move(state));
}

std::expected<UnpackCounts, Error> apply(UnpackPlan plan) {
    UnpackPlan::State& state = *plan.state_;
    const Plan& planned_entries = state.plan;
    std::unique_ptr<DecodeAhead> ahead;
    if (state.options.decoding == Decoding::Parallel)
        ahead = decode_ahead(state.archive, planned_entries.entries, state.options);
    Unpacker unpacker(state.archive, state.destination, state.files, state.options, ahead.get(),
                      planned_entries);
    UnpackCounts counts;
    for (const Planned& planned : planned_entries.entries) {
        if (auto unpacked = unpacker.unpack_entry(planned, counts); !unpacked)
            return std::unexpected(unpacked.error());
    }
    if (planned_entries.refusal)
        return std::unexpected(*planned_entries.refusal);
    ahead.reset();
    // A destination that this unpack made holds no leftovers: it is not walked.
    const auto destination_state = planned_entries.folders.find("");
    if (destination_state == planned_entries.folders.end() ||
        destination_state->second != FolderState::Absent)
        remove_leftover_temporaries(state.files, state.destination, state.entries,
                                    state.options.strip);
    if (auto durable = make_durable(unpacker, state.options.while_made_durable); !durable)
        return std::unexpected(durable.error());
    return counts;
}

std::expected<UnpackCounts, Error> unpack(ArchiveSource& archive,
                                          const std::filesystem::path& destination,
                                          files::FileSystem& files, const UnpackOptions& options) {
    auto plan = plan_unpack(archive, destination, files, options);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    return apply(std::move(*plan));
}

}  // namespace logic::unzip
