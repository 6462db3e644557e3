#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace kelvora {

// An IPv4 or IPv6 address; IPv4-mapped IPv6 addresses count as IPv4.
struct IpAddress {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};  // 4 used for IPv4

    static std::optional<IpAddress> Parse(std::string_view text);
    std::string Text() const;
};

// The proxies whose X-Forwarded-For is believed: single addresses and CIDR ranges.
class TrustedProxies {
public:
    // A comma-separated list such as "10.0.0.1, 192.168.0.0/16, fd00::/8"; blanks around entries are ignored.
    static Result<TrustedProxies> Parse(std::string_view list);
    bool Contains(const IpAddress& address) const;
    bool Empty() const { return ranges_.empty(); }

private:
    struct Range {
        IpAddress base;
        int prefix = 0;
    };
    std::vector<Range> ranges_;
};

// The client's address: the peer's, or, when the peer is a trusted proxy, the right-most address of
// X-Forwarded-For (all its values in order) that is not a trusted proxy itself. Entries that are not
// addresses end the walk there, so a client cannot hide behind a malformed entry.
std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                          const TrustedProxies& proxies);

// The unit whose failed sign-ins are counted together: an IPv4 address, or the /64 of an IPv6 address
// (one subscriber usually holds a whole /64). Text that is no address counts as itself.
std::string ThrottleAddressUnit(std::string_view address);

}  // namespace kelvora
