#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "app/debug_tree.hpp"
#include "app/variants.hpp"
#include "logic/base/io_error.hpp"

namespace logic::unzip {

// The cases of Error, one per kind of failure.
struct ErrorCases {
    // What is wrong with the archive's structure ("Invalid Zip archive: " and a fixed text).
    enum class Defect : std::uint8_t {
        NoEndRecord,
        DirectoryBounds,
        Zip64Locator,
        NoZip64EndRecord,
        Zip64EndSignature,
        NoRoomForZip64End,
        CentralHeader,
        LocalHeader,
        OverlappingEntries,
        DataIntoDirectory,
        // The end record counts more or fewer entries than the central directory holds.
        EntryCount,
        // Not one file to unpack: installing it would leave the destination as it was.
        NoFiles,
    };
    struct InvalidArchive {
        Defect defect;
        friend bool operator==(const InvalidArchive&, const InvalidArchive&) = default;
    };
    // The archive is spread over several disks.
    struct MultiDisk {
        friend bool operator==(const MultiDisk&, const MultiDisk&) = default;
    };
    struct Encrypted {
        std::string entry;
        friend bool operator==(const Encrypted&, const Encrypted&) = default;
    };
    struct UnsupportedMethod {
        std::string entry;
        std::uint16_t method;
        friend bool operator==(const UnsupportedMethod&, const UnsupportedMethod&) = default;
    };
    // An entry name that cannot be laid out below the destination.
    struct UnsafeName {
        enum class Problem : std::uint8_t { Absolute, LeadsOutside, NulByte };
        std::string name;
        Problem problem;
        friend bool operator==(const UnsafeName&, const UnsafeName&) = default;
    };
    struct ChecksumMismatch {
        std::string entry;
        friend bool operator==(const ChecksumMismatch&, const ChecksumMismatch&) = default;
    };
    struct CorruptDeflate {
        std::string entry;
        friend bool operator==(const CorruptDeflate&, const CorruptDeflate&) = default;
    };
    struct CorruptBzip2 {
        std::string entry;
        friend bool operator==(const CorruptBzip2&, const CorruptBzip2&) = default;
    };
    // The entry decodes to more bytes than the archive declares for it.
    struct EntryTooLarge {
        std::string entry;
        std::uint64_t declared;
        friend bool operator==(const EntryTooLarge&, const EntryTooLarge&) = default;
    };
    // Unpacking would need more room than the destination's file system has free, keeping
    // its reserve (`needed` counts the reserve).
    struct NotEnoughSpace {
        std::uint64_t needed;
        std::uint64_t available;
        friend bool operator==(const NotEnoughSpace&, const NotEnoughSpace&) = default;
    };
    // Unpacking would make more files and folders than the destination's file system can hold.
    struct NotEnoughInodes {
        std::uint64_t needed;
        std::uint64_t available;
        friend bool operator==(const NotEnoughInodes&, const NotEnoughInodes&) = default;
    };
    // Reading the archive failed while its structure was read ("Io Error: " and the error).
    struct ReadArchive {
        IoError error;
        friend bool operator==(const ReadArchive&, const ReadArchive&) = default;
    };
    // Reading an entry's data failed.
    struct ReadEntry {
        std::string entry;
        IoError error;
        friend bool operator==(const ReadEntry&, const ReadEntry&) = default;
    };
    // A file-system operation on `path` failed: creating a folder or a file, writing, renaming.
    struct Io {
        std::filesystem::path path;
        IoError error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    // A folder that the unpack needs could not be made at `path` (or what stands at `path`, in
    // the way of one below it, is no folder): "Cannot create the folder PATH: " and the error.
    struct CreateFolder {
        std::filesystem::path path;
        IoError error;
        friend bool operator==(const CreateFolder&, const CreateFolder&) = default;
    };
    // A folder that the files go into (or the closest one of its ancestors that exists)
    // cannot be written: found before anything changes.
    struct NotWritable {
        std::filesystem::path folder;
        IoError error;
        friend bool operator==(const NotWritable&, const NotWritable&) = default;
    };
    // The decoders could not get their memory.
    struct OutOfMemory {
        friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
    };
    using Variant = std::variant<InvalidArchive, MultiDisk, Encrypted, UnsupportedMethod,
                                 UnsafeName, ChecksumMismatch, CorruptDeflate, CorruptBzip2,
                                 EntryTooLarge, NotEnoughSpace, NotEnoughInodes, ReadArchive,
                                 ReadEntry, Io, CreateFolder, NotWritable, OutOfMemory>;
};

// Why a package could not be read or unpacked. The display form is what the player reads
// below "Failed to unzip to client folder:"; the debug form adds the entry or path concerned
// where the display form does not name it.
class Error : public app::VariantError<ErrorCases> {
  public:
    using VariantError::VariantError;

    // Whether the failure lies in the entry's data itself (its checksum, its compressed
    // stream, its size) rather than in reading or writing it.
    bool is_data_fault() const;
    // Whether the archive itself is at fault: its structure, an entry it holds, its data, or
    // reading it. The others lie with the destination or the machine (room, permissions,
    // memory).
    bool is_archive_fault() const;

    // The display form, e.g. "Invalid Zip archive: Could not find central directory end".
    std::string message() const;
    // The debug form, e.g. InvalidArchive(NoEndRecord) or ChecksumMismatch("bin/korvane").
    app::DebugTree debug_tree() const;
};

}  // namespace logic::unzip
