// The zip reader's failures: the text the player reads, and the debug form of a report.
#include "logic/unzip/error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "logic/error.hpp"

namespace {

using logic::IoError;
using logic::unzip::Error;

TEST(UnzipError, MessageAndDebugFormOfEachFailure) {
    const struct {
        Error error;
        std::string message;
        std::string debug;
    } cases[] = {
        {Error::InvalidArchive{Error::Defect::NoEndRecord},
         "Invalid Zip archive: Could not find central directory end",
         "InvalidArchive(NoEndRecord)"},
        {Error::InvalidArchive{Error::Defect::DataIntoDirectory},
         "Invalid Zip archive: Entry data runs into the central directory",
         "InvalidArchive(DataIntoDirectory)"},
        {Error::InvalidArchive{Error::Defect::EntryCount},
         "Invalid Zip archive: Entry count in the end record does not match the central directory",
         "InvalidArchive(EntryCount)"},
        {Error::InvalidArchive{Error::Defect::NoFiles},
         "Invalid Zip archive: The archive holds no file", "InvalidArchive(NoFiles)"},
        {Error::MultiDisk{},
         "Unsupported Zip archive: Support for multi-disk files is not implemented", "MultiDisk"},
        {Error::Encrypted{"secret"}, "Unsupported Zip archive: Encrypted files are not supported",
         "Encrypted(\"secret\")"},
        {Error::UnsupportedMethod{"packed", 14},
         "Unsupported Zip archive: Compression method not supported",
         "UnsupportedMethod(\"packed\", 14)"},
        {Error::UnsafeName{"a/../../x", Error::UnsafeName::Problem::LeadsOutside},
         "Invalid Zip archive: Entry name \"a/../../x\" leads outside the destination",
         "UnsafeName(\"a/../../x\", LeadsOutside)"},
        {Error::UnsafeName{std::string("x\0y", 3), Error::UnsafeName::Problem::NulByte},
         "Invalid Zip archive: Entry name \"x\\0y\" holds a NUL byte",
         "UnsafeName(\"x\\0y\", NulByte)"},
        {Error::ChecksumMismatch{"bin/korvane"}, "Invalid checksum",
         "ChecksumMismatch(\"bin/korvane\")"},
        {Error::CorruptDeflate{"korvane"}, "corrupt deflate stream", "CorruptDeflate(\"korvane\")"},
        {Error::CorruptBzip2{"korvane"}, "bz2 data error", "CorruptBzip2(\"korvane\")"},
        {Error::EntryTooLarge{"data/pack", 1000},
         "Invalid Zip archive: Entry \"data/pack\" is larger than its declared size of 1000 bytes",
         "EntryTooLarge(\"data/pack\", 1000)"},
        {Error::NotEnoughSpace{312500000, 999},
         "Not enough disk space: unpacking needs 312.5 MB (312500000 bytes) of free space and "
         "999 bytes are free",
         "NotEnoughSpace(312500000, 999)"},
        {Error::NotEnoughSpace{4200000000000, 1500},
         "Not enough disk space: unpacking needs 4.2 TB (4200000000000 bytes) of free space and "
         "1.5 kB (1500 bytes) are free",
         "NotEnoughSpace(4200000000000, 1500)"},
        {Error::NotEnoughInodes{5002, 4000},
         "Not enough disk space: unpacking makes 5002 files and folders and the file system has "
         "room for 4000 more",
         "NotEnoughInodes(5002, 4000)"},
        {Error::ReadArchive{IoError::from_errno(EIO)}, "Io Error: Input/output error (os error 5)",
         "ReadArchive(Os { code: 5, message: \"Input/output error\" })"},
        {Error::ReadEntry{"korvane", IoError::from_errno(EIO)}, "Input/output error (os error 5)",
         "ReadEntry(\"korvane\", Os { code: 5, message: \"Input/output error\" })"},
        {Error::Io{"/c/bin", IoError::from_errno(ENOTDIR)}, "Not a directory (os error 20)",
         "Io(\"/c/bin\", Os { code: 20, message: \"Not a directory\" })"},
        {Error::NotWritable{"/c/bin", IoError::from_errno(EROFS)},
         "Cannot write in the folder \"/c/bin\": Read-only file system (os error 30)",
         "NotWritable(\"/c/bin\", Os { code: 30, message: \"Read-only file system\" })"},
        {Error::OutOfMemory{}, "Cannot allocate memory (os error 12)", "OutOfMemory"},
        {Error::BeforeFirstChange{IoError::from_errno(EACCES)}, "Permission denied (os error 13)",
         "BeforeFirstChange(Os { code: 13, message: \"Permission denied\" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message) << c.debug;
        EXPECT_EQ(c.error.debug_tree().single_line(), c.debug);
    }
}

TEST(UnzipError, DialogTextIsTheUnpackStepsHeadingAndTheDetail) {
    const logic::Error error =
        logic::Error::Unzip{Error::InvalidArchive{Error::Defect::NoEndRecord}};
    EXPECT_EQ(error.message(),
              "Failed to unzip to client folder:\nInvalid Zip archive: Could not find central "
              "directory end");
    EXPECT_EQ(error.debug_tree().single_line(), "Unzip(InvalidArchive(NoEndRecord))");
}

}  // namespace
