#include "logic/signature/hashing_sink.hpp"

namespace logic::signature {

std::expected<void, IoError> HashingSink::begin(bool continues,
                                                std::optional<std::uint64_t> announced,
                                                const std::string& validator) {
    if (auto begun = sink_.begin(continues, announced, validator); !begun)
        return begun;
    if (!continues)
        hasher_.reset();
    return {};
}

std::expected<void, IoError> HashingSink::write(std::span<const std::uint8_t> bytes) {
    if (auto written = sink_.write(bytes); !written)
        return written;
    hasher_.update(bytes);
    return {};
}

}  // namespace logic::signature
