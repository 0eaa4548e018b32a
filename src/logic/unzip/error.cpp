/*
 * Gives each unpacking failure its two written forms and sorts failures by where the fault lies.
 * Both forms visit the variant held in value_: message() builds a sentence for the player,
 * debug_tree() a tree with the case name and its fields. The two enums inside the cases get their
 * wording from the texts() overloads, which pair a debug name with a display text so that the two
 * stay side by side. Errors that wrap an IoError leave the description of the cause to it.
 */
#include "logic/unzip/error.hpp"

#include <cerrno>
#include <cstdio>

#include "app/text.hpp"
#include "app/variants.hpp"

namespace logic::unzip {
namespace {

// Both members point at string literals, so the struct can be returned by value and its pointers
// stay valid for the whole run.
struct DefectTexts {
    const char* name;
    const char* text;
};

// The switch has no default, which lets compilers that check enum switches report an enumerator
// without a case. NoFiles breaks out to the final return, so every path returns a value; an
// enumerator left out would be described as NoFiles too.
DefectTexts texts(Error::Defect defect) {
    using Defect = Error::Defect;
    switch (defect) {
        case Defect::NoEndRecord:
            return {"NoEndRecord", "Could not find central directory end"};
        case Defect::DirectoryBounds:
            return {"DirectoryBounds", "Invalid central directory size or offset"};
        case Defect::Zip64Locator:
            return {"Zip64Locator", "Invalid zip64 locator digital signature header"};
        case Defect::NoZip64EndRecord:
            return {"NoZip64EndRecord", "Could not find ZIP64 central directory end"};
        case Defect::Zip64EndSignature:
            return {"Zip64EndSignature", "Invalid digital signature header"};
        case Defect::NoRoomForZip64End:
            return {"NoRoomForZip64End", "File cannot contain ZIP64 central directory end"};
        case Defect::CentralHeader:
            return {"CentralHeader", "Invalid Central Directory header"};
        case Defect::LocalHeader:
            return {"LocalHeader", "Invalid local file header"};
        case Defect::OverlappingEntries:
            return {"OverlappingEntries", "Entries overlap one another"};
        case Defect::DataIntoDirectory:
            return {"DataIntoDirectory", "Entry data runs into the central directory"};
        case Defect::EntryCount:
            return {"EntryCount",
                    "Entry count in the end record does not match the central directory"};
        case Defect::NoFiles:
            break;
    }
    return {"NoFiles", "The archive holds no file"};
}

// Built like the overload above, with NulByte as the final return. The texts are predicates,
// because message() puts them right after the quoted entry name.
DefectTexts texts(Error::UnsafeName::Problem problem) {
    using Problem = Error::UnsafeName::Problem;
    switch (problem) {
        case Problem::Absolute:
            return {"Absolute", "is absolute"};
        case Problem::LeadsOutside:
            return {"LeadsOutside", "leads outside the destination"};
        case Problem::NulByte:
            break;
    }
    return {"NulByte", "holds a NUL byte"};
}

// "312.5 MB (327680000 bytes)": a figure a player can read, and the exact one.
std::string amount(std::uint64_t bytes) {
    std::string exact = std::to_string(bytes) + " bytes";
    constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    // Below 1000 there is no unit to scale to, and the exact figure would only be repeated.
    if (bytes < 1000)
        return exact;
    // Units are decimal, in steps of 1000. For 2500000 bytes the value starts at 2500 kB, one
    // round of the loop makes it 2.5 MB, and the result is "2.5 MB (2500000 bytes)".
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // The second condition keeps the index inside kUnits. The largest 64-bit count is about 18.4
    // EB, so the table covers the whole range.
    while (value >= 1000 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    char rounded[32];
    std::snprintf(rounded, sizeof rounded, "%.1f %s", value, kUnits[unit]);
    return std::string(rounded) + " (" + exact + ")";
}

// Also used for unsafe names and oversized entries, so these read as archive errors although they
// are cases of their own.
std::string invalid(const std::string& detail) {
    return "Invalid Zip archive: " + detail;
}

std::string unsupported(const std::string& detail) {
    return "Unsupported Zip archive: " + detail;
}

}  // namespace

// ReadEntry is left out on purpose: there the read failed, which says nothing about the bytes. A
// case added to the variant counts as no data fault until it is listed here.
bool Error::is_data_fault() const {
    return std::holds_alternative<ChecksumMismatch>(value_) ||
           std::holds_alternative<CorruptDeflate>(value_) ||
           std::holds_alternative<CorruptBzip2>(value_) ||
           std::holds_alternative<EntryTooLarge>(value_);
}

// Builds on is_data_fault(), so a case added there is an archive fault as well. Lack of space or
// inodes, Io, CreateFolder, NotWritable and OutOfMemory give false.
bool Error::is_archive_fault() const {
    return is_data_fault() || std::holds_alternative<InvalidArchive>(value_) ||
           std::holds_alternative<MultiDisk>(value_) || std::holds_alternative<Encrypted>(value_) ||
           std::holds_alternative<UnsupportedMethod>(value_) ||
           std::holds_alternative<UnsafeName>(value_) ||
           std::holds_alternative<ReadArchive>(value_) || std::holds_alternative<ReadEntry>(value_);
}

// The visitor has one lambda per case and no catch-all, so a new case in the variant does not
// compile until it gets a message. std::visit needs the same return type from all of them, which
// is why the fixed texts are wrapped in std::string. OutOfMemory carries no data and borrows the
// wording of ENOMEM.
std::string Error::message() const {
    return std::visit(
        app::Overloaded{
            [](const InvalidArchive& e) { return invalid(texts(e.defect).text); },
            [](const MultiDisk&) {
                return unsupported("Support for multi-disk files is not implemented");
            },
            [](const Encrypted&) { return unsupported("Encrypted files are not supported"); },
            [](const UnsupportedMethod&) {
                // Neither the entry nor the method number is shown here; debug_tree() gives both.
                return unsupported("Compression method not supported");
            },
            [](const UnsafeName& e) {
                return invalid("Entry name " + app::quoted(e.name) + " " + texts(e.problem).text);
            },
            [](const ChecksumMismatch&) { return std::string("Invalid checksum"); },
            [](const CorruptDeflate&) { return std::string("corrupt deflate stream"); },
            [](const CorruptBzip2&) { return std::string("bz2 data error"); },
            [](const EntryTooLarge& e) {
                // The declared size is printed exactly rather than through amount(), as the excess
                // may be too small to show in a rounded figure.
                return invalid("Entry " + app::quoted(e.entry) +
                               " is larger than its declared size of " +
                               std::to_string(e.declared) + " bytes");
            },
            [](const NotEnoughSpace& e) {
                // needed already includes the reserve, so it can be larger than the unpacked files
                // alone.
                return "Not enough disk space: unpacking needs " + amount(e.needed) +
                       " of free space and " + amount(e.available) + " are free";
            },
            [](const NotEnoughInodes& e) {
                // These are counts of files and folders, not bytes, so amount() does not apply.
                return "Not enough disk space: unpacking makes " + std::to_string(e.needed) +
                       " files and folders and the file system has room for " +
                       std::to_string(e.available) + " more";
            },
            [](const ReadArchive& e) { return "Io Error: " + e.error.message(); },
            [](const ReadEntry& e) { return e.error.message(); },
            [](const Io& e) { return e.error.message(); },
            [](const CreateFolder& e) {
                return "Cannot create the folder " + app::quoted(e.path.native()) + ": " +
                       e.error.message();
            },
            [](const NotWritable& e) {
                return "Cannot write in the folder " + app::quoted(e.folder.native()) + ": " +
                       e.error.message();
            },
            [](const OutOfMemory&) { return IoError::from_errno(ENOMEM).message(); },
        },
        value_);
}

// Follows the same pattern as message(): one lambda per case, all returning a DebugTree. Strings
// that come from the archive or the file system go in through text(), while enum names and numbers
// go in through leaf() and appear bare.
app::DebugTree Error::debug_tree() const {
    using app::DebugTree;
    // Takes 64 bits so that the 16-bit method number and the byte counts can share it. The lambdas
    // that call it need the [&] capture.
    const auto number = [](std::uint64_t value) { return DebugTree::leaf(std::to_string(value)); };
    return std::visit(
        app::Overloaded{
            [](const InvalidArchive& e) {
                return DebugTree{"InvalidArchive", {DebugTree::leaf(texts(e.defect).name)}};
            },
            [](const MultiDisk&) { return DebugTree::leaf("MultiDisk"); },
            [](const Encrypted& e) {
                return DebugTree{"Encrypted", {DebugTree::text(e.entry)}};
            },
            [&](const UnsupportedMethod& e) {
                return DebugTree{"UnsupportedMethod", {DebugTree::text(e.entry), number(e.method)}};
            },
            [](const UnsafeName& e) {
                return DebugTree{"UnsafeName",
                                 {DebugTree::text(e.name), DebugTree::leaf(texts(e.problem).name)}};
            },
            [](const ChecksumMismatch& e) {
                return DebugTree{"ChecksumMismatch", {DebugTree::text(e.entry)}};
            },
            [](const CorruptDeflate& e) {
                return DebugTree{"CorruptDeflate", {DebugTree::text(e.entry)}};
            },
            [](const CorruptBzip2& e) {
                return DebugTree{"CorruptBzip2", {DebugTree::text(e.entry)}};
            },
            [&](const EntryTooLarge& e) {
                return DebugTree{"EntryTooLarge", {DebugTree::text(e.entry), number(e.declared)}};
            },
            [&](const NotEnoughSpace& e) {
                // Plain byte counts, without the rounding that message() applies.
                return DebugTree{"NotEnoughSpace", {number(e.needed), number(e.available)}};
            },
            [&](const NotEnoughInodes& e) {
                return DebugTree{"NotEnoughInodes", {number(e.needed), number(e.available)}};
            },
            [](const ReadArchive& e) {
                return DebugTree{"ReadArchive", {e.error.debug_tree()}};
            },
            [](const ReadEntry& e) {
                // The display form gives only the I/O error, so this is where the entry can be
                // learned.
                return DebugTree{"ReadEntry", {DebugTree::text(e.entry), e.error.debug_tree()}};
            },
            [](const Io& e) {
                // As with ReadEntry, the path appears only in this form.
                return DebugTree{"Io", {DebugTree::text(e.path.native()), e.error.debug_tree()}};
            },
            [](const CreateFolder& e) {
                return DebugTree{"CreateFolder",
                                 {DebugTree::text(e.path.native()), e.error.debug_tree()}};
            },
            [](const NotWritable& e) {
                return DebugTree{"NotWritable",
                                 {DebugTree::text(e.folder.native()), e.error.debug_tree()}};
            },
            [](const OutOfMemory&) { return DebugTree::leaf("OutOfMemory"); },
        },
        value_);
}

}  // namespace logic::unzip
