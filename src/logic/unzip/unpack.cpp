#include "logic/unzip/unpack.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logic/unzip/bzip2_blocks.hpp"
#include "logic/unzip/decode_ahead.hpp"
#include "logic/unzip/entry_decoder.hpp"
#include "logic/unzip/entry_name.hpp"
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

// The directory part of a name, without the trailing "/" of a directory entry: "" for a
// top-level name.
std::string_view parent_of(std::string_view name) {
    while (name.ends_with('/'))
        name.remove_suffix(1);
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// An entry that will be unpacked, as found before anything is written.
struct Planned {
    const ZipEntry* entry;
    std::string name;                           // below the destination, the strip applied
    std::optional<files::FileStatus> existing;  // what a file entry's target is now
    bool is_directory() const { return name.ends_with('/'); }
};

struct Plan {
    std::vector<Planned> entries;
    // The entry that stops the unpack once the planned ones are laid out.
    std::optional<Error> refusal;
};

Plan plan_entries(const std::vector<ZipEntry>& entries, const std::filesystem::path& destination,
                  files::FileSystem& files, std::size_t strip) {
    Plan plan;
    plan.entries.reserve(entries.size());
    for (const ZipEntry& entry : entries) {
        if (auto supported = check_decodable(entry); !supported) {
            plan.refusal = supported.error();
            break;
        }
        if (auto problem = unsafe_name_problem(entry.name)) {
            plan.refusal = Error::UnsafeName{entry.name, *problem};
            break;
        }
        auto name = strip_components(entry.name, strip);
        if (!name)
            continue;
        Planned planned{&entry, std::move(*name), std::nullopt};
        if (!planned.is_directory()) {
            // A target that cannot be looked at gives nothing back; writing it will say why.
            if (auto status = files.status(destination / planned.name))
                planned.existing = *status;
        }
        plan.entries.push_back(std::move(planned));
    }
    return plan;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The most free space that unpacking takes at any moment: each file is written in full beside
// the one it replaces, which is given back when the new one is renamed over it.
std::uint64_t space_needed(const std::vector<Planned>& planned) {
    // Names written earlier in this unpack, with their declared sizes: those are what a later
    // entry of the same name gives back.
    std::unordered_map<std::string_view, std::uint64_t> written;
    std::uint64_t taken = 0;
    std::uint64_t given_back = 0;
    std::uint64_t peak = 0;
    for (const Planned& entry : planned) {
        if (entry.is_directory())
            continue;
        const std::uint64_t size = entry.entry->uncompressed_size;
        taken = saturating_add(taken, size);
        if (taken > given_back)
            peak = std::max(peak, taken - given_back);
        const auto [earlier, first_time] = written.try_emplace(entry.name, size);
        if (!first_time) {
            given_back = saturating_add(given_back, earlier->second);
            earlier->second = size;
        } else if (entry.existing && entry.existing->type == S_IFREG) {
            given_back = saturating_add(given_back, entry.existing->size);
        }
    }
    return peak;
}

// The destination, or its closest ancestor that exists: where the files will go.
std::filesystem::path existing_folder(files::FileSystem& files,
                                      const std::filesystem::path& destination) {
    std::filesystem::path folder = destination;
    for (;;) {
        if (folder.empty())
            return ".";
        auto status = files.status(folder);
        if (status && *status)
            return folder;
        if (folder.parent_path() == folder)
            return folder;
        folder = folder.parent_path();
    }
}

[[nodiscard]] std::expected<void, Error> check_space(files::FileSystem& files,
                                                     const std::filesystem::path& destination,
                                                     const std::vector<Planned>& planned) {
    const std::uint64_t needed = space_needed(planned);
    if (needed == 0)
        return {};
    const std::filesystem::path folder = existing_folder(files, destination);
    auto available = files.available_space(folder);
    if (!available)
        return std::unexpected(Error::Io{folder, available.error()});
    if (needed > *available)
        return std::unexpected(Error::NotEnoughSpace{needed, *available});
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
std::unique_ptr<DecodeAhead> decode_ahead(ArchiveSource& archive,
                                          const std::vector<Planned>& plan) {
    std::vector<const ZipEntry*> files;
    for (const Planned& planned : plan) {
        if (!planned.is_directory() && decoded_ahead(*planned.entry))
            files.push_back(planned.entry);
    }
    if (files.empty())
        return nullptr;
    auto ahead = std::make_unique<DecodeAhead>(archive, std::move(files));
    if (!ahead->start())
        return nullptr;
    return ahead;
}

class Unpacker {
  public:
    Unpacker(ArchiveSource& archive, const std::filesystem::path& destination,
             files::FileSystem& files, const UnpackOptions& options, DecodeAhead* ahead)
        : archive_(archive),
          destination_(destination),
          files_(files),
          options_(options),
          ahead_(ahead),
          decoder_(options.decoding == Decoding::OneByOne ? EntryDecoder::Ways::Reference
                                                          : EntryDecoder::Ways::Fastest) {}

    [[nodiscard]] std::expected<void, Error> unpack_entry(const Planned& planned,
                                                          UnpackCounts& counts) {
        if (auto ready = before_first_change(); !ready)
            return ready;
        if (auto parent = create_parent(parent_of(planned.name)); !parent)
            return parent;
        if (planned.is_directory()) {
            ++counts.directories;
            return {};
        }
        if (auto written = write_file(planned); !written)
            return written;
        ++counts.files;
        return {};
    }

  private:
    [[nodiscard]] std::expected<void, Error> before_first_change() {
        if (changing_)
            return {};
        changing_ = true;
        if (!options_.before_first_change)
            return {};
        if (auto ready = options_.before_first_change(); !ready)
            return std::unexpected(Error::BeforeFirstChange{ready.error()});
        return {};
    }

    [[nodiscard]] std::expected<void, Error> create_parent(std::string_view relative) {
        // Packages list many files per folder: skip the work when the folder was just made.
        if (created_ && relative == last_parent_)
            return {};
        const std::filesystem::path folder = destination_ / relative;
        if (auto made = files_.create_directories(folder); !made)
            return std::unexpected(Error::Io{folder, made.error()});
        created_ = true;
        last_parent_.assign(relative);
        return {};
    }

    // The data goes to a new file that replaces the target in one step once it is complete:
    // a running program keeps the file it was started from, and nothing changes under a
    // process that has the old file mapped.
    [[nodiscard]] std::expected<void, Error> write_file(const Planned& planned) {
        const std::filesystem::path target = destination_ / planned.name;
        const std::filesystem::path temporary = files::temporary_name_for(target);
        auto file = files_.create(temporary, files::Creation::Exclusive);
        if (!file)
            return std::unexpected(Error::Io{target, file.error()});
        FileSink sink(**file, target);
        std::expected<void, Error> decoded;
        if (ahead_ != nullptr && decoded_ahead(*planned.entry)) {
            decoded = ahead_->take(files_taken_++, sink);
        } else {
            if (ahead_ != nullptr)
                ahead_->set_writer_decoding(true);
            decoded = decoder_.decode(archive_, *planned.entry, sink);
            if (ahead_ != nullptr)
                ahead_->set_writer_decoding(false);
        }
        if (!decoded && !decoded.error().is_data_fault()) {
            (void)(*file)->close();
            (void)files_.remove(temporary);  // the failure above is what the caller must hear
            return decoded;
        }
        // A file whose data is bad still takes its place with what decoded, so that the
        // folder shows how far the package got.
        auto placed = [&]() -> std::expected<void, IoError> {
            if (planned.existing && planned.existing->type == S_IFREG) {
                if (auto kept = (*file)->set_mode(planned.existing->permissions); !kept)
                    return kept;
            }
            if (auto closed = (*file)->close(); !closed)
                return closed;
            return files_.rename(temporary, target);
        }();
        if (!placed) {
            (void)files_.remove(temporary);
            return std::unexpected(Error::Io{target, placed.error()});
        }
        return decoded;
    }

    ArchiveSource& archive_;
    const std::filesystem::path& destination_;
    files::FileSystem& files_;
    const UnpackOptions& options_;
    DecodeAhead* ahead_;  // decodes the files when set, in the order they are written
    std::size_t files_taken_ = 0;
    EntryDecoder decoder_;
    bool changing_ = false;
    bool created_ = false;
    std::string last_parent_;
};

}  // namespace

std::expected<UnpackCounts, Error> unpack(ArchiveSource& archive,
                                          const std::filesystem::path& destination,
                                          files::FileSystem& files, const UnpackOptions& options) {
    auto entries = read_entries(archive);
    if (!entries)
        return std::unexpected(entries.error());
    const Plan plan = plan_entries(*entries, destination, files, options.strip);
    if (auto room = check_space(files, destination, plan.entries); !room)
        return std::unexpected(room.error());
    std::unique_ptr<DecodeAhead> ahead;
    if (options.decoding == Decoding::Parallel)
        ahead = decode_ahead(archive, plan.entries);
    Unpacker unpacker(archive, destination, files, options, ahead.get());
    UnpackCounts counts;
    for (const Planned& planned : plan.entries) {
        if (auto unpacked = unpacker.unpack_entry(planned, counts); !unpacked)
            return std::unexpected(unpacked.error());
    }
    if (plan.refusal)
        return std::unexpected(*plan.refusal);
    return counts;
}

}  // namespace logic::unzip
