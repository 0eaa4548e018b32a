/*
 * Turns the raw bytes of a ZIP archive into checked entries, working backwards from its end. The
 * end record, or the Zip64 record that a locator in front of it leads to, gives a DirectoryPlace;
 * the central headers found there are walked in order and become CentralHeader views or owned
 * ZipEntry values. Full reading then visits the local headers to learn where each entry's data
 * begins, and compares the ranges with one another. The steps depend on that order, since the
 * bounds proved in one keep the subtractions and allocations of the next in range. The first
 * failure ends the work and is returned as an Error.
 */
#include "logic/unzip/zip_archive.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

#include "logic/unzip/entry_name.hpp"

namespace logic::unzip {
namespace {

// Written as little-endian numbers, so that le32 of the four bytes can be compared directly:
// 0x06054b50 stands in the file as 50 4b 05 06, "PK" and two more bytes.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

// Sizes of the fixed parts only. Names, extra fields and comments follow them, with lengths that
// must be checked apart.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;

[[nodiscard]] std::unexpected<Error> invalid(Error::Defect defect) {
    return std::unexpected<Error>(Error::InvalidArchive{defect});
}

[[nodiscard]] std::unexpected<Error> multi_disk() {
    return std::unexpected<Error>(Error::MultiDisk{});
}

// Puts the value together byte by byte, so that neither the machine's byte order nor the alignment
// of `p` matters. The caller must have checked that the bytes are there; the same holds for le32
// and le64.
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would reach the sign bit, and le64 would then widen a negative number.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Reads exactly buffer.size() bytes; false when the archive ends first.
[[nodiscard]] std::expected<bool, Error> read_fully(ArchiveSource& source, std::uint64_t offset,
                                                    std::span<std::uint8_t> buffer) {
    auto n = source.read_at(offset, buffer);
    if (!n)
        return std::unexpected(Error::ReadArchive{n.error()});
    // A short read is an answer, not an error, because each caller reports it as a different
    // defect or, for the Zip64 record, tries another position.
    return *n == buffer.size();
}

// The end record is the last signature in the archive's tail that leaves room for the record.
[[nodiscard]] std::expected<std::uint64_t, Error> find_end_record(ArchiveSource& source,
                                                                  std::vector<std::uint8_t>& tail) {
    const std::uint64_t size = source.size();
    if (size < kEndSize)
        return invalid(Error::Defect::NoEndRecord);
    // A source of 1,000 bytes is read whole; of one of 1,000,000 bytes the last 65,557 are read,
    // from position 934,443. `tail` keeps these bytes, and locate_central_directory parses the
    // record from them without reading again.
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndSize + kMaxCommentSize);
    tail.resize(static_cast<std::size_t>(tail_size));
    auto complete = read_fully(source, size - tail_size, tail);
    if (!complete)
        return std::unexpected(complete.error());
    if (!*complete)
        return invalid(Error::Defect::NoEndRecord);
    // Searches backwards. The test lowers `pos` before the body runs, so the first position tried
    // is tail.size() - 22 and the last is 0, without the unsigned index wrapping inside the body.
    // A tail of just 22 bytes gets one try, at 0.
    for (std::size_t pos = tail.size() - kEndSize + 1; pos-- > 0;) {
        if (le32(&tail[pos]) == kEndSignature)
            return size - tail_size + pos;
    }
    return invalid(Error::Defect::NoEndRecord);
}

// Follows the locator to the Zip64 end record and takes the directory's place from that. The
// distance between where the record is found and where the locator says it is tells how much data
// stands in front of the archive.
[[nodiscard]] std::expected<DirectoryPlace, Error> read_zip64_directory(
    ArchiveSource& source, std::uint64_t locator_position) {
    std::array<std::uint8_t, kZip64LocatorSize> locator{};
    auto complete = read_fully(source, locator_position, locator);
    if (!complete)
        return std::unexpected(complete.error());
    if (!*complete || le32(locator.data()) != kZip64LocatorSignature) {
        return invalid(Error::Defect::Zip64Locator);
    }
    const std::uint32_t record_disk = le32(&locator[4]);
    const std::uint64_t recorded = le64(&locator[8]);
    const std::uint32_t disk_count = le32(&locator[16]);
    if (record_disk != 0 || disk_count > 1) {
        return multi_disk();
    }
    // Without room for the record in front of the locator, the subtraction below would wrap
    // around.
    if (locator_position < kZip64EndSize) {
        return invalid(Error::Defect::NoRoomForZip64End);
    }
    // The record sits at its recorded position, or, with data in front of the archive, right
    // before the locator (where every writer puts it).
    const std::uint64_t latest = locator_position - kZip64EndSize;
    std::array<std::uint8_t, kZip64EndSize> record{};
    std::uint64_t record_position = 0;
    bool found = false;
    // With 1000 recorded and 1500 the latest possible, 1000 is tried first and then 1500; a record
    // found at 1500 means 500 bytes in front. A candidate past `latest` would run into the
    // locator, and one below `recorded` would make that difference negative. When `recorded` is
    // past `latest`, both are skipped and nothing is read.
    for (const std::uint64_t candidate : {recorded, latest}) {
        if (candidate > latest || candidate < recorded)
            continue;
        complete = read_fully(source, candidate, record);
        if (!complete)
            return std::unexpected(complete.error());
        if (*complete && le32(record.data()) == kZip64EndSignature) {
            record_position = candidate;
            found = true;
            break;
        }
    }
    if (!found) {
        if (recorded > latest) {
            return invalid(Error::Defect::NoZip64EndRecord);
        }
        return invalid(Error::Defect::Zip64EndSignature);
    }
    const std::uint32_t disk = le32(&record[16]);
    const std::uint32_t directory_disk = le32(&record[20]);
    if (disk != 0 || directory_disk != 0) {
        return multi_disk();
    }
    DirectoryPlace directory;
    directory.archive_offset = record_position - recorded;
    directory.entry_count = le64(&record[32]);
    directory.size = le64(&record[40]);
    const std::uint64_t offset = le64(&record[48]);
    // The order matters: the first test keeps record_position - offset from wrapping, and the
    // second proves that the size is no larger than record_position, which the third subtracts it
    // from. With the record at 1500, 500 bytes in front, offset 800 and size 200, the directory
    // runs from 1300 to 1500 and just passes.
    if (offset > record_position || directory.size > record_position - offset ||
        offset + directory.archive_offset > record_position - directory.size) {
        return invalid(Error::Defect::DirectoryBounds);
    }
    directory.start = offset + directory.archive_offset;
    return directory;
}

}  // namespace

std::expected<DirectoryPlace, Error> locate_central_directory(ArchiveSource& source) {
    std::vector<std::uint8_t> tail;
    auto end_position = find_end_record(source, tail);
    if (!end_position)
        return std::unexpected(end_position.error());
    // Turns the record's position in the source back into an index into `tail`. `end` points into
    // that vector, which must stay unchanged while the fields are read; the search left room for
    // all 22 bytes.
    const std::uint64_t tail_start = source.size() - tail.size();
    const std::uint8_t* end = &tail[static_cast<std::size_t>(*end_position - tail_start)];

    const std::uint16_t disk = le16(end + 4);
    const std::uint16_t directory_disk = le16(end + 6);
    const std::uint16_t entries_here = le16(end + 8);
    const std::uint16_t entries = le16(end + 10);
    const std::uint32_t size = le32(end + 12);
    const std::uint32_t offset = le32(end + 16);

    // A field filled with ones says that its real value did not fit and stands in the Zip64
    // record. One such field is enough to make that record necessary.
    const bool needs_zip64 = disk == 0xFFFF || directory_disk == 0xFFFF || entries_here == 0xFFFF ||
                             entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF;
    // The first test keeps the 20 bytes before `end` inside `tail`; it must come before the read.
    const bool has_locator = *end_position >= tail_start + kZip64LocatorSize &&
                             le32(end - kZip64LocatorSize) == kZip64LocatorSignature;
    if (needs_zip64 && !has_locator) {
        return invalid(Error::Defect::Zip64Locator);
    }
    if (has_locator) {
        auto zip64 = read_zip64_directory(source, *end_position - kZip64LocatorSize);
        // What looks like a locator may be the end of a file name in the central directory;
        // when this record's own values are complete they serve instead.
        if (zip64 || needs_zip64)
            return zip64;
    }
    if (disk != 0 || directory_disk != 0 || entries_here != entries) {
        return multi_disk();
    }
    // The sum is made in 64 bits, where two 32-bit values cannot wrap. Passing this test also
    // keeps the subtractions below from going under zero.
    if (static_cast<std::uint64_t>(offset) + size > *end_position) {
        return invalid(Error::Defect::DirectoryBounds);
    }
    DirectoryPlace directory;
    // This record does not state its own position, so the directory is taken to end right where
    // the record begins. With the record at 1500, offset 800 and size 200, the directory starts at
    // 1300 and 500 bytes stand in front of the archive.
    directory.archive_offset = *end_position - offset - size;
    directory.start = *end_position - size;
    directory.size = size;
    directory.entry_count = entries;
    return directory;
}

namespace {

// Values of the Zip64 extended-information field, present for those 32-bit fields that hold
// 0xFFFFFFFF, in a fixed order.
void apply_zip64_extra(std::span<const std::uint8_t> extra, std::uint64_t& uncompressed_size,
                       std::uint64_t& compressed_size, std::uint64_t& header_offset, bool size_full,
                       bool compressed_full, bool offset_full) {
    std::size_t pos = 0;
    // The extra field is a row of blocks, each a 2-byte id, a 2-byte length and that many bytes.
    // Fewer than 4 bytes left over are ignored, and a block that claims more than is left ends the
    // search with the values as they were.
    while (pos + 4 <= extra.size()) {
        const std::uint16_t id = le16(&extra[pos]);
        const std::uint16_t length = le16(&extra[pos + 2]);
        pos += 4;
        if (length > extra.size() - pos)
            return;
        if (id == 0x0001) {
            std::size_t field = pos;
            const std::size_t field_end = pos + length;
            // Each call takes the next 8 bytes and moves on, so the calls below must keep their
            // order, and a value that is not full must not use up a slot. With only the compressed
            // size and the offset full, they come from bytes 0 to 7 and 8 to 15. When the block is
            // too short, the value stays as it was.
            auto take = [&](std::uint64_t& value) {
                if (field + 8 > field_end)
                    return;
                value = le64(&extra[field]);
                field += 8;
            };
            if (size_full)
                take(uncompressed_size);
            if (compressed_full)
                take(compressed_size);
            if (offset_full)
                take(header_offset);
            return;
        }
        pos += length;
    }
}

// The central directory's bytes: the source's own when it is held in memory, else read whole
// into `storage`.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, Error> directory_bytes(
    ArchiveSource& source, const DirectoryPlace& directory, std::vector<std::uint8_t>& storage) {
    if (const auto whole = source.contiguous()) {
        // The start is compared first, so that the subtraction after it cannot wrap. The result is
        // a view of the source's memory, and `storage` stays untouched.
        if (directory.start > whole->size() || directory.size > whole->size() - directory.start)
            return invalid(Error::Defect::DirectoryBounds);
        return whole->subspan(static_cast<std::size_t>(directory.start),
                              static_cast<std::size_t>(directory.size));
    }
    // locate_central_directory has already held this size to the end record's position, so the
    // allocation is no larger than the source itself.
    storage.resize(static_cast<std::size_t>(directory.size));
    auto complete = read_fully(source, directory.start, storage);
    if (!complete)
        return std::unexpected(complete.error());
    if (!*complete)
        return invalid(Error::Defect::DirectoryBounds);
    return std::span<const std::uint8_t>(storage);
}

// Every central header in turn, checked and handed to `visit` with the actual position of its
// local header.
[[nodiscard]] std::expected<void, Error> walk_central_headers(
    ArchiveSource& source, const DirectoryPlace& directory, std::vector<std::uint8_t>& storage,
    const std::function<void(const CentralHeader&, std::uint64_t header_offset)>& visit) {
    // Every header takes at least 46 bytes: a count beyond that is a lie, caught before any
    // allocation follows it.
    if (directory.entry_count > directory.size / kCentralHeaderSize) {
        // The division cannot overflow, as multiplying the count by 46 could. It rounds down: 100
        // bytes have room for 2 headers, so a count of 3 is refused.
        return invalid(Error::Defect::DirectoryBounds);
    }
    const auto found = directory_bytes(source, directory, storage);
    if (!found)
        return std::unexpected(found.error());
    const std::span<const std::uint8_t> bytes = *found;

    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < directory.entry_count; ++i) {
        // Ending exactly between two headers means that the count is too high; leftover bytes that
        // form no header are reported as a bad header instead.
        if (pos == bytes.size())
            return invalid(Error::Defect::EntryCount);
        // `pos` cannot pass the end, because it moves only by lengths checked below; the
        // subtraction is therefore sound, and the size test must come before the signature is
        // read.
        if (bytes.size() - pos < kCentralHeaderSize || le32(&bytes[pos]) != kCentralSignature) {
            return invalid(Error::Defect::CentralHeader);
        }
        const std::uint8_t* h = &bytes[pos];
        CentralHeader header;
        header.flags = le16(h + 8);
        header.method = le16(h + 10);
        header.crc32 = le32(h + 16);
        header.compressed_size = le32(h + 20);
        header.uncompressed_size = le32(h + 24);
        const std::size_t name_length = le16(h + 28);
        const std::size_t extra_length = le16(h + 30);
        const std::size_t comment_length = le16(h + 32);
        std::uint64_t header_offset = le32(h + 42);
        const std::size_t variable = name_length + extra_length + comment_length;
        if (bytes.size() - pos - kCentralHeaderSize < variable) {
            return invalid(Error::Defect::CentralHeader);
        }
        // A view into the directory's bytes, not a copy: it lasts only as long as `storage` or the
        // source's memory.
        header.stored_name =
            std::string_view(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_length);
        // The three conditions are worked out before the call, so they describe the 32-bit fields
        // as stored and are not affected by the values that the call replaces through its
        // references.
        apply_zip64_extra({h + kCentralHeaderSize + name_length, extra_length},
                          header.uncompressed_size, header.compressed_size, header_offset,
                          header.uncompressed_size == 0xFFFFFFFF,
                          header.compressed_size == 0xFFFFFFFF, header_offset == 0xFFFFFFFF);
        // A Zip64 offset can be any 64-bit number; this keeps the sum handed to `visit` from
        // wrapping to a small position that looks valid.
        if (header_offset > std::numeric_limits<std::uint64_t>::max() - directory.archive_offset) {
            return invalid(Error::Defect::LocalHeader);
        }
        visit(header, header_offset + directory.archive_offset);
        pos += kCentralHeaderSize + variable;
    }
    // Headers beyond the count would be entries that a reader trusting the count never sees:
    // the package would install as part of itself.
    if (pos != bytes.size())
        return invalid(Error::Defect::EntryCount);
    return {};
}

[[nodiscard]] std::expected<std::vector<ZipEntry>, Error> read_central_headers(
    ArchiveSource& source, const DirectoryPlace& directory) {
    // Only needed during the walk: each name is decoded into a string of its entry's own, so the
    // entries outlive these bytes.
    std::vector<std::uint8_t> storage;
    std::vector<ZipEntry> entries;
    // Bounded by the directory's size, which has been read by then (see walk_central_headers).
    const auto walked = walk_central_headers(
        source, directory, storage, [&](const CentralHeader& header, std::uint64_t header_offset) {
            // Reserving here rather than before the walk puts it after the check of the count,
            // since no header is visited until that has passed.
            if (entries.empty())
                entries.reserve(static_cast<std::size_t>(directory.entry_count));
            ZipEntry& entry = entries.emplace_back();
            entry.name = decode_entry_name(header.stored_name, header.name_is_utf8());
            entry.flags = header.flags;
            entry.method = header.method;
            entry.crc32 = header.crc32;
            entry.compressed_size = header.compressed_size;
            entry.uncompressed_size = header.uncompressed_size;
            entry.header_offset = header_offset;
        });
    if (!walked)
        return std::unexpected(walked.error());
    return entries;
}

// Finds where each entry's data begins, and refuses data that overlaps another entry or the
// central directory.
[[nodiscard]] std::expected<void, Error> locate_data(ArchiveSource& source,
                                                     const DirectoryPlace& directory,
                                                     std::vector<ZipEntry>& entries) {
    // Where entries are small, the next local headers lie close behind: one read of a window
    // then takes many of them, instead of a system call per entry.
    constexpr std::uint64_t kWindow = 64 << 10;
    // Holds the source's bytes from `window_start` on. It starts empty, so the first entry is
    // certain to cause a read.
    std::vector<std::uint8_t> window;
    std::uint64_t window_start = 0;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        ZipEntry& entry = entries[index];
        // The fixed part of the local header must end before the directory starts. This also keeps
        // the later subtractions from directory.start from wrapping.
        if (entry.header_offset > directory.start ||
            directory.start - entry.header_offset < kLocalHeaderSize) {
            return invalid(Error::Defect::LocalHeader);
        }
        // Only the 30 fixed bytes need to be in the window, since the name's and extra field's
        // lengths stand there and their contents are not looked at.
        if (entry.header_offset < window_start ||
            entry.header_offset - window_start + kLocalHeaderSize > window.size()) {
            std::uint64_t wanted = kLocalHeaderSize;
            if (index + 1 < entries.size()) {
                const std::uint64_t next = entries[index + 1].header_offset;
                // With headers at 0, 1000 and 2000 and the directory at 50,000, the first read
                // takes 50,000 bytes and serves all three. When the next header is 64 KiB or more
                // away, lies behind this one or does not exist, 30 bytes are read.
                if (next > entry.header_offset && next - entry.header_offset < kWindow)
                    wanted = std::min(kWindow, directory.start - entry.header_offset);
            }
            window.resize(static_cast<std::size_t>(wanted));
            auto read = source.read_at(entry.header_offset, window);
            if (!read)
                return std::unexpected(Error::ReadArchive{read.error()});
            // Cut to what was really read, so that the window test for later entries does not
            // count bytes that the source did not give.
            window.resize(*read);
            window_start = entry.header_offset;
            if (*read < kLocalHeaderSize)
                return invalid(Error::Defect::LocalHeader);
        }
        const auto header_length = local_header_length(std::span(window).subspan(
            static_cast<std::size_t>(entry.header_offset - window_start)));
        if (!header_length)
            return invalid(Error::Defect::LocalHeader);
        // The lengths are the local header's own; those in the central header may differ and would
        // then point to the wrong byte.
        entry.data_offset = entry.header_offset + *header_length;
        // Data may end exactly at the directory's start. The position is tested first, so that the
        // subtraction cannot wrap.
        if (entry.data_offset > directory.start ||
            entry.compressed_size > directory.start - entry.data_offset) {
            return invalid(Error::Defect::DataIntoDirectory);
        }
    }
    // Pointers are sorted instead of the entries, which keeps central-directory order for the
    // caller. They stay valid because `entries` is not resized here.
    std::vector<const ZipEntry*> by_position;
    by_position.reserve(entries.size());
    for (const ZipEntry& entry : entries)
        by_position.push_back(&entry);
    std::sort(by_position.begin(), by_position.end(), [](const ZipEntry* a, const ZipEntry* b) {
        return a->header_offset < b->header_offset;
    });
    for (std::size_t i = 1; i < by_position.size(); ++i) {
        const ZipEntry& previous = *by_position[i - 1];
        // Comparing neighbours is enough: once each entry ends before the next one begins, none
        // can reach a later one. Data ending at 100 allows a header at 100 but not at 99. Two
        // entries that share one local header fail too, since an entry ends at least 30 bytes
        // after its header begins. The sum cannot wrap, being held to directory.start above.
        if (by_position[i]->header_offset < previous.data_offset + previous.compressed_size) {
            return invalid(Error::Defect::OverlappingEntries);
        }
    }
    return {};
}

}  // namespace

std::expected<void, Error> walk_central_directory(
    ArchiveSource& source, std::vector<std::uint8_t>& storage,
    const std::function<void(const CentralHeader&)>& visit) {
    auto directory = locate_central_directory(source);
    if (!directory)
        return std::unexpected(directory.error());
    // The local header's position is dropped here, as CentralHeader has no place for it.
    return walk_central_headers(source, *directory, storage,
                                [&](const CentralHeader& header, std::uint64_t) { visit(header); });
}

std::expected<std::vector<ZipEntry>, Error> read_central_directory(ArchiveSource& source) {
    auto directory = locate_central_directory(source);
    if (!directory)
        return std::unexpected(directory.error());
    return read_central_headers(source, *directory);
}

// Looks at the first 30 bytes only, so `header` may be longer, as the window in locate_data is. A
// name of 9 bytes and an extra field of 28 give 30 + 9 + 28 = 67.
std::optional<std::uint64_t> local_header_length(std::span<const std::uint8_t> header) {
    if (header.size() < kLocalHeaderSize || le32(header.data()) != kLocalSignature)
        return std::nullopt;
    return kLocalHeaderSize + static_cast<std::uint64_t>(le16(&header[26])) + le16(&header[28]);
}

std::expected<std::vector<ZipEntry>, Error> read_entries(ArchiveSource& source) {
    auto directory = locate_central_directory(source);
    if (!directory)
        return std::unexpected(directory.error());
    auto entries = read_central_headers(source, *directory);
    if (!entries)
        return std::unexpected(entries.error());
    // Needs the same DirectoryPlace as the headers did: its start is the limit that no local
    // header or data may cross.
    auto located = locate_data(source, *directory, *entries);
    if (!located)
        return std::unexpected(located.error());
    return entries;
}

}  // namespace logic::unzip
