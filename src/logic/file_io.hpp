#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "logic/io_error.hpp"

namespace logic {

// Writes all of `bytes` to the open file, retrying short and interrupted writes.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace logic
