#include "internal/util/net_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelvora {

namespace {

bool PublicV4(std::uint32_t a) {
    struct Range {
        std::uint32_t base;
        int bits;
    };
    static constexpr std::array<Range, 9> kRefused = {{
        {0x00000000, 8},   // "this network", unspecified
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space (carrier NAT)
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0A80000, 16},  // private
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved, broadcast
    }};
    for (const Range& r : kRefused) {
        const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
        if ((a & mask) == r.base) return false;
    }
    return true;
}

bool PublicV6(const std::uint8_t* b) {
    auto v4_at = [b](int offset) {
        return (std::uint32_t{b[offset]} << 24) | (std::uint32_t{b[offset + 1]} << 16) |
               (std::uint32_t{b[offset + 2]} << 8) | std::uint32_t{b[offset + 3]};
    };
    static constexpr std::uint8_t kZero[12] = {};
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    // ::/96 holds the unspecified and loopback addresses and the old IPv4-compatible form.
    if (std::memcmp(b, kZero, 12) == 0 || std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) {
        return PublicV4(v4_at(12));
    }
    if (b[0] == 0xFF) return false;                           // multicast
    if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local
    return true;
}

}  // namespace

bool IsPublicAddress(const sockaddr* address) {
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return PublicV4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return PublicV6(v6.sin6_addr.s6_addr);
    }
    return false;
}

bool IsPublicAddressText(std::string_view text) {
    const std::string s(text);
    sockaddr_in v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return IsPublicAddress(reinterpret_cast<const sockaddr*>(&v4));
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return IsPublicAddress(reinterpret_cast<const sockaddr*>(&v6));
    }
    return false;
}

}  // namespace kelvora
