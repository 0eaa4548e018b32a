/*
 * Turns the raw name bytes of an archive entry into UTF-8 text and cuts such names into path
 * parts, with "/" as the only separator. Decoding builds a new string, while the functions that
 * strip or split only move the bounds of a view, so their results point into the caller's text.
 * Nothing here touches the file system or keeps state.
 */
#include "logic/unzip/entry_name.hpp"

#include <algorithm>
#include <cstdint>

#include "app/text.hpp"

namespace logic::unzip {
namespace {

// Code points of bytes 0x80 to 0xFF in code page 437; bytes below 0x80 are ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string decode_entry_name(std::string_view raw, bool utf8_flag) {
    if (utf8_flag)
        return app::utf8_lossy(raw);
    std::string out;
    // A lower bound only: a high byte grows to two or three bytes in UTF-8.
    out.reserve(raw.size());
    for (const char c : raw) {
        // char may be signed; without the cast a high byte would be negative, pass the ASCII test
        // and never reach the table.
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // Byte 0x81 gives index 1, which is U+00FC.
            app::append_utf8(out, kCp437High[byte - 0x80]);
        }
    }
    return out;
}

bool decodes_to_itself(std::string_view raw, bool utf8_flag) {
    if (utf8_flag)
        return app::is_valid_utf8(raw);
    // ASCII bytes are the same in code page 437 and UTF-8; every high byte is rewritten by the
    // decoder.
    return std::all_of(raw.begin(), raw.end(),
                       [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

std::optional<Error::UnsafeName::Problem> unsafe_name_problem(std::string_view name) {
    using Problem = Error::UnsafeName::Problem;
    if (name.find('\0') != std::string_view::npos)
        return Problem::NulByte;
    if (name.starts_with('/'))
        return Problem::Absolute;
    std::size_t start = 0;
    // Only whole components are compared, so "a..b" passes. In "a/.." the second round starts at
    // 2, ends at 4 and finds "..". The last round leaves start at size + 1, which ends the loop,
    // also for an empty name.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..")
            return Problem::LeadsOutside;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string_view> strip_components(std::string_view name, std::size_t strip) {
    // Returned as it stands, even when empty or with leading slashes, which the path below would
    // drop.
    if (strip == 0)
        return name;
    std::size_t start = 0;
    for (std::size_t removed = 0; removed < strip; ++removed) {
        while (start < name.size() && name[start] == '/')
            ++start;
        const std::size_t slash = name.find('/', start);
        // A component counts as removed only when a slash follows it, so "a" with strip 1 gives
        // nothing.
        if (start >= name.size() || slash == std::string_view::npos)
            return std::nullopt;
        start = slash + 1;
    }
    // Runs of slashes count as one separator: "a//b/c" with strip 1 gives "b/c".
    while (start < name.size() && name[start] == '/')
        ++start;
    if (start >= name.size())
        return std::nullopt;
    return name.substr(start);
}

std::string_view without_trailing_slashes(std::string_view name) {
    while (name.ends_with('/'))
        name.remove_suffix(1);
    return name;
}

std::string_view parent_of(std::string_view name) {
    // Without this "a/b/" would give "a/b", the folder itself, instead of "a".
    name = without_trailing_slashes(name);
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

}  // namespace logic::unzip
