#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "logic/http/client.hpp"
#include "logic/http/download.hpp"
#include "logic/http/retry.hpp"

namespace logic {

// Told how far the assembly stands: `assembled` bytes of the package's `size` are in the sink,
// `reused` of them copied from the kept package in this run.
using AssemblyProgress =
    std::function<void(std::uint64_t assembled, std::uint64_t size, std::uint64_t reused)>;

// How an assembly ended well.
struct Assembled {
    bool whole = false;  // the sink holds the whole package
    // Not `whole`: what a download of the rest can continue (nothing: it starts from the start).
    std::optional<http::Resume> rest;
    // Whole: whether the package was assembled from pieces (false: the package's end, fetched
    // first, was all of it), and what came from where in this run.
    bool pieced = false;
    std::uint64_t fetched = 0;  // bytes of the package that came from the server
    std::uint64_t reused = 0;   // bytes copied from the kept package
};

// The bytes to ask for first, at the package's end: the end records, with room for the longest
// comment, and the central directory of a package of a few hundred entries.
inline constexpr std::uint64_t kPackageEndBytes = std::uint64_t{128} << 10;

// Assembles the package at `url` into `sink` from the package kept at `kept` (the installed
// build's), fetching only what it does not hold, so that an update costs about what changed:
//
// 1. The kept package's entries are read (nothing is asked of the server when it cannot be
//    read). Then the package's end is fetched (kPackageEndBytes, http::fetch_file_end), which
//    names its size and validator; its central directory is read from it (the bytes before them
//    fetched with one more request when it begins earlier). A package that is not a readable zip
//    is no package to assemble.
// 2. The data of every entry that the kept package holds (unzip::plan_reuse) is copied from it;
//    every other byte (local headers, changed entries, the central directory, gaps) is fetched
//    with "Range" and "If-Range" (http::RangeFetch), requests for bytes around reused data that
//    costs less than a request merged into one (the cost judged from the first request's round
//    trip and pace). A reused entry's data is copied only once its local header, fetched before
//    it, is as long as the kept entry's: one that is not is fetched instead.
// 3. The bytes go to `sink` in file order, begun once for the package's size (what `held`, the
//    part file's bytes and validator, holds is continued when the validator is the package's
//    now; otherwise the sink starts over), so that whatever the sink holds is the start of the
//    server's file: a run cut off is continued by the next one like any download.
//
// With `retrying`, a transfer that fails for a reason that may pass, and a busy server's answer,
// are tried again as a download is, the assembly going on from the bytes assembled (the pieces
// planned anew from there). Progress goes to `progress` as bytes are assembled.
//
// Gives `whole` once the sink holds all of the package. Without it, the rest is for a download
// to fetch, from what `rest` names (the same validator as the bytes held): the kept package
// could not be read, the server does not answer ranges as asked (a 200 to a range: it ignores
// them or the package changed; no validator; another range or size), the package is not a
// readable zip, or the kept package could not be read where it was to be copied. Then at most one
// request for the package's end was spent before the assembly gave way, when the server or the
// package was the cause. Fails as a download does: with the sink's failure (the disk), or with
// the HTTP layer's once the retries give up.
[[nodiscard]] std::expected<Assembled, http::DownloadFailure> assemble_package(
    http::Transport& transport, const std::string& url, const std::optional<http::Resume>& held,
    const std::filesystem::path& kept, const std::filesystem::path& part, http::PackageSink& sink,
    const AssemblyProgress& progress, const http::Retrying& retrying);

// Told how far the fetch of a package stands: `received` bytes of the `total` expected, `reused`
// of them copied from the kept package in this run (see http::download for `total`).
using FetchProgress =
    std::function<void(std::uint64_t received, std::uint64_t total, std::uint64_t reused)>;

// How a package was fetched.
struct FetchedPackage {
    http::Fetched fetched = http::Fetched::Body;
    // When it was assembled with the kept package's help: what came from where.
    std::optional<Assembled> assembled;
};

// Fetches the package at `url` into `sink`: assembled with the kept package at `kept`
// (assemble_package) when there is one to reuse, with a download of whatever the assembly leaves
// (http::download, continuing what the sink holds then, `resume` when the assembly began
// nothing); without one, downloaded as http::download does. `resume` is what the part file at
// `part` offers (see http::Resume; a package kept whole is only asked after, never assembled).
// The progress never goes back, from the assembly to the download either.
[[nodiscard]] std::expected<FetchedPackage, http::DownloadFailure> fetch_package(
    http::Transport& transport, const std::string& url, const std::optional<http::Resume>& resume,
    const std::optional<std::filesystem::path>& kept, const std::filesystem::path& part,
    http::PackageSink& sink, const FetchProgress& progress, const http::Retrying& retrying);

}  // namespace logic
