// Packages come from a server and from disk: unpack arbitrary bytes from memory into a fresh
// folder, then check the folder against them as a start does. Any outcome but a crash, a
// sanitizer report, a hang, a file outside the folder, an entry decoded past its declared size
// or a check that refuses an archive which unpacked is fine.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logic/base/files.hpp"
#include "logic/base/forwarding_file_system.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/entry_decoder.hpp"
#include "logic/unzip/unpack.hpp"
#include "logic/unzip/unpacked_check.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace {

std::filesystem::path make_root() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvane-fuzz-unzip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

// The system's file system, except that nothing is made durable: a sync of the whole file
// system for every archive that unpacks would make the fuzzing crawl and hold up every other
// program writing to the disk.
class UndurableFileSystem : public logic::files::ForwardingFileSystem {
  public:
    class NoSync : public logic::files::FileSystemSync {
      public:
        std::expected<void, logic::IoError> sync() override { return {}; }
    };

    UndurableFileSystem() : ForwardingFileSystem(logic::files::system_file_system()) {}

    std::expected<void, logic::IoError> sync_directory(const std::filesystem::path&) override {
        return {};
    }
    std::expected<std::unique_ptr<logic::files::FileSystemSync>, logic::IoError> sync_later(
        const std::filesystem::path&) override {
        return std::make_unique<NoSync>();
    }
};

// Counts what an entry decodes to, and stops the run the moment it passes the declared size.
class CountingSink : public logic::unzip::ByteSink {
  public:
    explicit CountingSink(std::uint64_t declared) : declared_(declared) {}

    std::expected<void, logic::unzip::Error> write(std::span<const std::uint8_t> bytes) override {
        count_ += bytes.size();
        if (count_ > declared_)
            std::abort();
        return {};
    }
    // Lets large bzip2 entries take the block-by-block way too.
    bool can_restart() const override { return true; }
    std::expected<void, logic::unzip::Error> restart() override {
        count_ = 0;
        return {};
    }

  private:
    std::uint64_t declared_;
    std::uint64_t count_ = 0;
};

// Every entry decoded on its own, whatever the unpack would refuse before reaching it (the
// decoder itself refuses what it cannot decode, writing nothing).
void decode_every_entry(logic::unzip::ArchiveSource& source) {
    auto entries = logic::unzip::read_entries(source);
    if (!entries)
        return;
    logic::unzip::EntryDecoder decoder;
    for (const logic::unzip::ZipEntry& entry : *entries) {
        CountingSink sink(entry.uncompressed_size);
        (void)decoder.decode(source, entry, sink);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path root = make_root();
    const std::filesystem::path destination = root / "client";
    logic::unzip::MemorySource source(std::span(data, size));
    decode_every_entry(source);
    static UndurableFileSystem files;
    auto result = logic::unzip::unpack(source, destination, files);
    if (!result && result.error().message().empty())
        std::abort();
    // The check reads what the unpack read, and refuses no more.
    const auto checked = logic::unzip::find_damaged_entries(source, destination, files);
    if (result && !checked)
        std::abort();
    // Nothing may appear in the root beside the destination.
    for (const auto& item : std::filesystem::directory_iterator(root)) {
        if (item.path() != destination)
            std::abort();
    }
    std::error_code ignored;
    std::filesystem::remove_all(destination, ignored);
    return 0;
}
