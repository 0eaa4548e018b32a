#pragma once

// Running the unpack step in tests: on an archive held in memory, or on the same bytes
// written to a file, since the two sources read differently and must behave alike.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_file_system.hpp"
#include "logic/base/files.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/unpack.hpp"
#include "temp_dir.hpp"

namespace logic::unzip {

// Failures print as their debug form in test reports.
inline void PrintTo(const Error& error, std::ostream* out) {
    *out << error.debug_tree().single_line();
}

}  // namespace logic::unzip

namespace unzip_test {

enum class SourceKind { Memory, File };

// Where the archive is read from, and how its entries decode. The unpacking suites run every
// test over each combination, so that the parallel decoding is held to every outcome, text and
// operation that the one-by-one decoding gives.
struct Way {
    SourceKind source;
    logic::unzip::Decoding decoding;
};

inline std::vector<Way> every_way() {
    using logic::unzip::Decoding;
    return {{SourceKind::Memory, Decoding::Parallel},
            {SourceKind::File, Decoding::Parallel},
            {SourceKind::Memory, Decoding::OneByOne},
            {SourceKind::File, Decoding::OneByOne}};
}

inline std::string way_name(const Way& way) {
    return std::string(way.source == SourceKind::Memory ? "Memory" : "File") +
           (way.decoding == logic::unzip::Decoding::Parallel ? "Parallel" : "OneByOne");
}

inline void PrintTo(const Way& way, std::ostream* out) {
    *out << way_name(way);
}

// Names each instance of a suite that runs over every_way().
inline std::string way_param_name(const ::testing::TestParamInfo<Way>& info) {
    return way_name(info.param);
}

using UnpackResult = std::expected<logic::unzip::UnpackCounts, logic::unzip::Error>;

// Runs `unpack` (given the source and the options) over the archive's bytes read the way `way`
// says.
template <typename Unpack>
UnpackResult over_source(const std::string& archive, Way way, logic::unzip::UnpackOptions options,
                         Unpack unpack) {
    options.decoding = way.decoding;
    if (way.source == SourceKind::Memory) {
        logic::unzip::MemorySource source(
            std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
        return unpack(source, options);
    }
    const TempDir holder;
    const std::filesystem::path file = holder.path() / "package.zip";
    write_file(file, archive);
    auto source = logic::unzip::FileSource::open(file);
    if (!source)
        return std::unexpected(logic::unzip::Error::ReadArchive{source.error()});
    return unpack(*source, options);
}

inline UnpackResult unpack_bytes(const std::string& archive,
                                 const std::filesystem::path& destination, Way way,
                                 logic::files::FileSystem& files,
                                 logic::unzip::UnpackOptions options = {}) {
    return over_source(
        archive, way, std::move(options),
        [&](logic::unzip::ArchiveSource& source, const logic::unzip::UnpackOptions& chosen) {
            return logic::unzip::unpack(source, destination, files, chosen);
        });
}

// The same in the unpack's two steps, with `between` run once the planning has succeeded and
// before the plan is applied (where the update run lets go of the build that the destination
// holds); never when the planning fails. With `apply` false the plan is dropped instead.
inline UnpackResult unpack_in_steps(const std::string& archive,
                                    const std::filesystem::path& destination, Way way,
                                    logic::files::FileSystem& files,
                                    const std::function<void()>& between, bool apply = true,
                                    logic::unzip::UnpackOptions options = {}) {
    return over_source(archive, way, std::move(options),
                       [&](logic::unzip::ArchiveSource& source,
                           const logic::unzip::UnpackOptions& chosen) -> UnpackResult {
                           auto plan =
                               logic::unzip::plan_unpack(source, destination, files, chosen);
                           if (!plan)
                               return std::unexpected(plan.error());
                           between();
                           if (!apply)
                               return logic::unzip::UnpackCounts{};
                           return logic::unzip::apply(std::move(*plan));
                       });
}

// ... on the real disk, through a file system that only models making the files durable: a real
// sync of the whole disk for every unpack would make the tests wait for every other program's
// writes.
inline UnpackResult unpack_without_sync(const std::string& archive,
                                        const std::filesystem::path& destination, Way way,
                                        logic::unzip::UnpackOptions options = {}) {
    test_support::FaultyFileSystem files;
    return unpack_bytes(archive, destination, way, files, std::move(options));
}

inline std::string error_of(const UnpackResult& result) {
    return result ? std::string("(success)") : result.error().message();
}

// The same, with every mention of `destination` written as DESTINATION: for comparing the
// failures of unpacks into two places.
inline std::string error_below(const UnpackResult& result,
                               const std::filesystem::path& destination) {
    std::string message = error_of(result);
    const std::string& named = destination.native();
    for (std::size_t at = message.find(named); at != std::string::npos;
         at = message.find(named, at)) {
        message.replace(at, named.size(), "DESTINATION");
    }
    return message;
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(generator() & 0xFF);
    return out;
}

// Text that compresses well but not to nothing.
inline std::string words(std::size_t size, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::string out;
    while (out.size() < size)
        out += "word" + std::to_string(generator() % 5000) + ' ';
    out.resize(size);
    return out;
}

}  // namespace unzip_test
