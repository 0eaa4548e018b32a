#pragma once

#include <cstdint>
#include <limits>

namespace logic {

// a + b, or the largest value when the sum does not fit: a count of bytes that no disk can hold
// is "too many", never a small number that wrapped around.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace logic
