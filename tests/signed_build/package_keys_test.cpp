// The signed loopback build's settings: the keys of the build setting reach the program, each
// parsed, in their order, as a publisher rotating its key configures them.
#include "logic/signature/package_keys.hpp"

#include <gtest/gtest.h>

#include "minisign_fixture.hpp"

namespace {

TEST(PackageKeys, TheSignedBuildTrustsBothKeysOfItsSetting) {
    const auto keys = logic::signature::package_keys();
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(keys[0], minisign_fixture::public_key("release-2021"));
    EXPECT_EQ(keys[1], minisign_fixture::public_key("release-2024"));
}

}  // namespace
