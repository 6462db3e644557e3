// Which peer addresses webhooks may reach by default.
#include "internal/util/net_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora {
namespace {

TEST(NetAddress, OnlyPublicAddressesPass) {
    const std::vector<std::string> refused = {
        "127.0.0.1",
        "127.255.255.254",
        "0.0.0.0",
        "10.1.2.3",
        "172.16.0.1",
        "172.31.255.255",
        "192.168.1.1",
        "169.254.169.254",
        "100.64.0.1",
        "224.0.0.1",
        "239.255.255.250",
        "255.255.255.255",
        "240.0.0.1",
        "::",
        "::1",
        "::ffff:127.0.0.1",
        "::ffff:10.0.0.1",
        "::127.0.0.1",
        "64:ff9b::a00:1",
        "fe80::1",
        "fc00::1",
        "fd12:3456::1",
        "ff02::1",
        "fec0::1",
        "not an address",
        "",
    };
    const std::vector<std::string> allowed = {
        "8.8.8.8",     "1.1.1.1",        "172.32.0.1",      "192.169.0.1",
        "100.128.0.1", "::ffff:8.8.8.8", "2606:4700::1111", "64:ff9b::808:808",
    };
    // Text that is no address, the empty string included, is refused as well.
    for (const std::string& a : refused) EXPECT_FALSE(IsPublicAddressText(a)) << a;
    for (const std::string& a : allowed) EXPECT_TRUE(IsPublicAddressText(a)) << a;
}

}  // namespace
}  // namespace kelvora
