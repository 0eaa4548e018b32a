#pragma once

#include <span>

#include "logic/signature/public_key.hpp"

namespace logic::signature {

// The publisher's keys that this build trusts, from the build setting
// KORVANE_PACKAGE_PUBLIC_KEYS. Empty when the build verifies no package: then packages are
// installed as they come, with no signature asked for.
std::span<const PublicKey> package_keys();

}  // namespace logic::signature
