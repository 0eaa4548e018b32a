/*
 * Builds a complete zip archive in memory and returns it as a byte string. Each entry is
 * compressed by its method number, then described twice: in a local header written straight into
 * the archive and in a directory record gathered in a second buffer. That buffer is appended after
 * the last entry, once the offsets are known, and the end records close the archive. Overrides for
 * checksum, size, count and disk number change only the header fields, never the stored bytes.
 */
#pragma once

// Writes small zip archives for the unpacking tests, with the knobs that the tests turn:
// methods, flags, wrong checksums, declared sizes that lie, Zip64 records, data in front of
// the archive.
#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zip_fixture {

struct Entry {
    Entry(std::string entry_name, std::string entry_data, std::uint16_t entry_method = 8,
          std::uint16_t entry_flags = 0, std::optional<std::uint32_t> wrong_crc = std::nullopt,
          std::uint32_t attributes = 0)
        : name(std::move(entry_name)),
          data(std::move(entry_data)),
          method(entry_method),
          flags(entry_flags),
          crc(wrong_crc),
          external_attributes(attributes) {}

    std::string name;
    std::string data;
    std::uint16_t method = 8;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;  // a wrong one, when set
    std::uint32_t external_attributes = 0;
    int bzip2_level = 9;  // block size in units of 100 000 bytes
    // The uncompressed size written in both headers (and the Zip64 field), when it is not the
    // data's own.
    std::optional<std::uint64_t> declared_size;

    // Falls back to the true length of the uncompressed data. The 32-bit header fields keep only
    // the low half of this value; the Zip64 field carries it whole.
    std::uint64_t declared() const { return declared_size.value_or(data.size()); }
};

struct Options {
    Options(std::string data_in_front = "", bool with_zip64 = false, std::uint16_t disk_number = 0)
        : prefix(std::move(data_in_front)), zip64(with_zip64), disk(disk_number) {}

    std::string prefix;  // bytes in front of the archive; recorded offsets ignore them
    bool zip64 = false;  // Zip64 end records, and sizes and offsets in Zip64 extra fields
    std::uint16_t disk = 0;
    // The number of entries that the end records count, when it is not the true one.
    std::optional<std::uint16_t> counted;
};

// Negative window bits make zlib emit a bare deflate stream with no zlib header or trailer, which
// is the form zip method 8 requires.
inline std::string deflate_raw(const std::string& data, int level = 6) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // Room for the worst case lets one deflate call with Z_FINISH consume everything, so any
    // result but Z_STREAM_END counts as failure.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline std::string bzip2(const std::string& data, int level = 9) {
    // Allows for data that grows when compressed: 1000 input bytes get 1000 + 10 + 600 = 1610. The
    // call then overwrites size with the length actually used.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    std::string out(size, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), level, 0, 0) != BZ_OK) {
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    }
    out.resize(size);
    return out;
}

inline std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string compress(const Entry& entry) {
    switch (entry.method) {
        case 8:
            return deflate_raw(entry.data);
        case 12:
            return bzip2(entry.data, entry.bzip2_level);
        // Any other method number leaves the data as it is, so method 0 is properly stored, while
        // an unknown number gives an entry that claims a method nobody applied.
        default:
            return entry.data;
    }
}

class Writer {
  public:
    // Writes the low byte first and drops everything above 16 bits. Through u32, 0x04034b50 comes
    // out as 50 4b 03 04, the "PK" signature.
    void u16(std::uint32_t v) {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    void u32(std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void raw(const std::string& s) { bytes += s; }

    std::string bytes;
};

inline std::string build(const std::vector<Entry>& entries, const Options& options = {}) {
    Writer archive;
    Writer central;
    for (const Entry& entry : entries) {
        const std::string stored = compress(entry);
        // The checksum covers the uncompressed data, as zip requires, not the stored bytes.
        const std::uint32_t crc = entry.crc.value_or(crc_of(entry.data));
        // Taken before the local header is written, because the directory must point at the header
        // and not at the data behind it.
        const std::uint64_t offset = archive.bytes.size();
        archive.u32(0x04034b50);
        archive.u16(options.zip64 ? 45 : 20);
        // Flags are copied into both headers and have no effect on how the data is written.
        archive.u16(entry.flags);
        archive.u16(entry.method);
        archive.u32(0);
        archive.u32(crc);
        archive.u32(static_cast<std::uint32_t>(stored.size()));
        archive.u32(static_cast<std::uint32_t>(entry.declared()));
        archive.u16(static_cast<std::uint32_t>(entry.name.size()));
        archive.u16(0);
        archive.raw(entry.name);
        archive.raw(stored);

        central.u32(0x02014b50);
        central.u16(0x0300 | 45);  // made by Unix
        central.u16(options.zip64 ? 45 : 20);
        central.u16(entry.flags);
        central.u16(entry.method);
        central.u32(0);
        central.u32(crc);
        const std::uint32_t full = 0xFFFFFFFF;
        // All ones tells a reader to take the real value from the Zip64 extra field. The local
        // header keeps plain 32-bit sizes even in this mode.
        central.u32(options.zip64 ? full : static_cast<std::uint32_t>(stored.size()));
        central.u32(options.zip64 ? full : static_cast<std::uint32_t>(entry.declared()));
        central.u16(static_cast<std::uint32_t>(entry.name.size()));
        // Length of the extra field below: 2 bytes of id, 2 of length and 3 * 8 of values.
        central.u16(options.zip64 ? 28 : 0);
        central.u16(0);
        central.u16(0);
        central.u16(0);
        central.u32(entry.external_attributes);
        central.u32(options.zip64 ? full : static_cast<std::uint32_t>(offset));
        central.raw(entry.name);
        if (options.zip64) {
            central.u16(0x0001);
            central.u16(24);
            // The order is fixed by the format: uncompressed size, compressed size, offset.
            central.u64(entry.declared());
            central.u64(stored.size());
            central.u64(offset);
        }
    }
    const std::uint64_t directory_offset = archive.bytes.size();
    const std::uint64_t counted = options.counted ? *options.counted : entries.size();
    archive.raw(central.bytes);
    if (options.zip64) {
        const std::uint64_t record_offset = archive.bytes.size();
        archive.u32(0x06064b50);
        // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        archive.u64(44);
        archive.u16(45);
        archive.u16(45);
        archive.u32(0);
        archive.u32(0);
        archive.u64(counted);
        archive.u64(counted);
        archive.u64(central.bytes.size());
        archive.u64(directory_offset);
        archive.u32(0x07064b50);
        archive.u32(0);
        // The locator sits directly before the end record and leads a reader back to the Zip64
        // record.
        archive.u64(record_offset);
        archive.u32(1);
    }
    archive.u32(0x06054b50);
    archive.u16(options.disk);
    archive.u16(options.disk);
    archive.u16(options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(counted));
    archive.u16(options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(counted));
    archive.u32(options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.bytes.size()));
    archive.u32(options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
    archive.u16(0);
    // The prefix goes on last, so with 10 bytes in front the first entry still has recorded offset
    // 0 but really starts at 10.
    return options.prefix + archive.bytes;
}

}  // namespace zip_fixture
