// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The zip reader's failures: the debug form of a report, and the texts of failures that only a
// broken disk gives. The other texts are checked where the unpack gives them (unzip_test.cpp,
// unzip_declared_size_test.cpp, unzip_bzip2_blocks_test.cpp).
#include "logic/unzip/error.hpp"

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "logic/run/error.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/unpack.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

namespace {

using logic::IoError;
using logic::unzip::Error;

TEST(UnzipError, DebugFormNamesTheVariantAndItsPayloads) {
    const struct {
        Error error;
        std::string debug;
    } cases[] = {
        {Error::InvalidArchive{Error::Defect::NoEndRecord}, "InvalidArchive(NoEndRecord)"},
        {Error::InvalidArchive{Error::Defect::DataIntoDirectory},
         "InvalidArchive(DataIntoDirectory)"},
        {Error::InvalidArchive{Error::Defect::EntryCount}, "InvalidArchive(EntryCount)"},
        {Error::InvalidArchive{Error::Defect::NoFiles}, "InvalidArchive(NoFiles)"},
        {Error::MultiDisk{}, "MultiDisk"},
        {Error::Encrypted{"secret"}, "Encrypted(\"secret\")"},
        {Error::UnsupportedMethod{"packed", 14}, "UnsupportedMethod(\"packed\", 14)"},
        {Error::UnsafeName{"a/../../x", Error::UnsafeName::Problem::LeadsOutside},
         "UnsafeName(\"a/../../x\", LeadsOutside)"},
        {Error::UnsafeName{std::string("x\0y", 3), Error::UnsafeName::Problem::NulByte},
         "UnsafeName(\"x\\0y\", NulByte)"},
        {Error::ChecksumMismatch{"bin/korvane"}, "ChecksumMismatch(\"bin/korvane\")"},
        {Error::CorruptDeflate{"korvane"}, "CorruptDeflate(\"korvane\")"},
        {Error::CorruptBzip2{"korvane"}, "CorruptBzip2(\"korvane\")"},
        {Error::EntryTooLarge{"data/pack", 1000}, "EntryTooLarge(\"data/pack\", 1000)"},
        {Error::NotEnoughSpace{312500000, 999}, "NotEnoughSpace(312500000, 999)"},
        {Error::NotEnoughInodes{5002, 4000}, "NotEnoughInodes(5002, 4000)"},
        {Error::ReadArchive{IoError::from_errno(EIO)},
         "ReadArchive(Os { code: 5, message: \"Input/output error\" })"},
        {Error::ReadEntry{"korvane", IoError::from_errno(EIO)},
         "ReadEntry(\"korvane\", Os { code: 5, message: \"Input/output error\" })"},
        {Error::Io{"/c/bin", IoError::from_errno(ENOTDIR)},
         "Io(\"/c/bin\", Os { code: 20, message: \"Not a directory\" })"},
        {Error::CreateFolder{"/c/bin", IoError::from_errno(ENOTDIR)},
         "CreateFolder(\"/c/bin\", Os { code: 20, message: \"Not a directory\" })"},
        {Error::NotWritable{"/c/bin", IoError::from_errno(EROFS)},
         "NotWritable(\"/c/bin\", Os { code: 30, message: \"Read-only file system\" })"},
        {Error::OutOfMemory{}, "OutOfMemory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.debug_tree().single_line(), c.debug);
}

TEST(UnzipError, DialogTextIsTheUnpackStepsHeadingAndTheDetail) {
    const logic::Error error =
        logic::Error::Unzip{Error::InvalidArchive{Error::Defect::NoEndRecord}};
    EXPECT_EQ(error.message(),
              "Failed to unzip to client folder:\nInvalid Zip archive: Could not find central "
              "directory end");
    EXPECT_EQ(error.debug_tree().single_line(), "Unzip(InvalidArchive(NoEndRecord))");
    // A folder that cannot be made is named, and what the system said of it.
    EXPECT_EQ(logic::Error(logic::Error::Unzip{
                               Error::CreateFolder{"/home/p/client", IoError::from_errno(ENOTDIR)}})
                  .message(),
              "Failed to unzip to client folder:\nCannot create the folder \"/home/p/client\": Not "
              "a directory (os error 20)");
}

// An archive in memory whose reads that start in [from, to) fail as a broken disk's do.
class FailingSource : public logic::unzip::ArchiveSource {
  public:
    // The span is a view of the caller's string, so the test keeps the archive string alive for
    // longer than the source.
    FailingSource(const std::string& bytes, std::uint64_t from, std::uint64_t to)
        : bytes_(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
          from_(from),
          to_(to) {}

    std::uint64_t size() const override { return bytes_.size(); }
    // The offset at which a read starts decides alone. With the range [100, 200), a read of 50
    // bytes at 90 succeeds whole although it runs into the range, one at 100 fails, and one at 200
    // succeeds again.
    std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) override {
        if (offset >= from_ && offset < to_)
            return std::unexpected(IoError::from_errno(EIO));
        return bytes_.read_at(offset, buffer);
    }

  private:
    logic::unzip::MemorySource bytes_;
    // Half-open range of failing offsets; with both ends equal, no read would fail.
    std::uint64_t from_;
    std::uint64_t to_;
};

// What the dialog says when the package cannot be read: the archive's own failure while its
// directory is read, the bare system error once an entry's data is.
TEST(UnzipError, APackageThatCannotBeReadReadsAsTheSystemsError) {
    const std::string data(5000, 'x');
    // Method 0 stores the data as it is, so the run of 5000 letters can be found in the archive by
    // a plain search.
    const std::string archive = zip_fixture::build({{"korvane", data, 0}});
    const std::uint64_t data_start = archive.find(data);
    // The first range makes even the search for the directory fail. The second begins behind the
    // 30-byte local header and the 7-letter name, at 37, and ends at 5037, so the headers and the
    // directory stay readable and the failure comes from the entry alone.
    const struct {
        const char* label;
        std::uint64_t from;
        std::uint64_t to;
        std::string message;
    } cases[] = {
        {"every read", 0, archive.size(),
         "Failed to unzip to client folder:\nIo Error: Input/output error (os error 5)"},
        {"the entry's data", data_start, data_start + data.size(),
         "Failed to unzip to client folder:\nInput/output error (os error 5)"},
    };
    for (const auto decoding :
         {logic::unzip::Decoding::Parallel, logic::unzip::Decoding::OneByOne}) {
        for (const auto& c : cases) {
            const TempDir dir;
            FailingSource source(archive, c.from, c.to);
            logic::unzip::UnpackOptions options;
            options.decoding = decoding;
            auto unpacked = logic::unzip::unpack(source, dir / "client",
                                                 logic::files::system_file_system(), options);
            // Stopping here matters: error() may not be called on a result that holds a value.
            ASSERT_FALSE(unpacked) << c.label;
            EXPECT_EQ(logic::Error(logic::Error::Unzip{unpacked.error()}).message(), c.message)
                << c.label;
        }
    }
}

// Running out of memory cannot be brought about here: its text, once, as the dialog shows it.
TEST(UnzipError, OutOfMemoryReadsAsTheSystemsError) {
    // No errno is passed in, so the variant itself has to supply the text and the number 12, which
    // is ENOMEM on Linux.
    EXPECT_EQ(logic::Error(logic::Error::Unzip{Error::OutOfMemory{}}).message(),
              "Failed to unzip to client folder:\nCannot allocate memory (os error 12)");
}

}  // namespace
