/*
 * Works out which address a request came from and the unit under which its failed sign-ins are
 * counted. Addresses are parsed to bytes first, so comparisons do not depend on how the text was
 * written. The trusted proxy list is parsed into ranges up front, and ClientAddress consults it
 * for the peer and then for the forwarded hops.
 */
#include "internal/util/client_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace kelvora {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls f for each comma-separated, trimmed, non-empty entry.
template <class F>
void ForEachEntry(std::string_view list, F&& f) {
    // Without a further comma, substr takes the whole remainder and the loop ends after it. "a,,b"
    // yields a and b.
    while (true) {
        const std::size_t comma = list.find(',');
        std::string_view entry = Trim(list.substr(0, comma));
        if (!entry.empty()) f(entry);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool SamePrefix(const IpAddress& a, const IpAddress& b, int prefix) {
    if (a.v6 != b.v6) return false;
    const int full = prefix / 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
    const int rest = prefix % 8;
    // Returning here also keeps a /128 from reading bytes[16], one past the end.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.bytes[static_cast<std::size_t>(full)] & mask) == (b.bytes[static_cast<std::size_t>(full)] & mask);
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
    // INET6_ADDRSTRLEN includes the terminator, so 45 characters is the longest text accepted. The
    // copy below supplies the terminator inet_pton needs.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string s(text);
    IpAddress out;
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
    unsigned char v6[16];
    if (inet_pton(AF_INET6, s.c_str(), v6) != 1) return std::nullopt;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) {
        std::memcpy(out.bytes.data(), v6 + 12, 4);
        return out;
    }
    out.v6 = true;
    std::memcpy(out.bytes.data(), v6, 16);
    return out;
}

std::string IpAddress::Text() const {
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
    TrustedProxies out;
    std::string bad;
    ForEachEntry(list, [&](std::string_view entry) {
        // ForEachEntry cannot be stopped early, so entries after the first bad one are skipped and
        // the error names that first one.
        if (!bad.empty()) return;
        std::string_view address = entry;
        std::optional<int> prefix;
        if (auto slash = entry.find('/'); slash != std::string_view::npos) {
            address = entry.substr(0, slash);
            std::string_view bits = entry.substr(slash + 1);
            int value = -1;
            auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
            // The number must fill the text after the slash: "24x" and an empty suffix are
            // refused.
            if (ec != std::errc() || end != bits.data() + bits.size()) {
                bad = std::string(entry);
                return;
            }
            prefix = value;
        }
        auto ip = IpAddress::Parse(address);
        // The limit follows the parsed family, so a mapped address is held to 32. A bare address
        // gets the full length and matches only itself.
        const int max = ip && ip->v6 ? 128 : 32;
        if (!ip || (prefix && (*prefix < 0 || *prefix > max))) {
            bad = std::string(entry);
            return;
        }
        out.ranges_.push_back(Range{*ip, prefix.value_or(max)});
    });
    if (!bad.empty()) return Fail("trusted proxy is neither an address nor a CIDR range: " + bad);
    return out;
}

bool TrustedProxies::Contains(const IpAddress& address) const {
    for (const auto& r : ranges_) {
        if (SamePrefix(r.base, address, r.prefix)) return true;
    }
    return false;
}

std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                          const TrustedProxies& proxies) {
    auto peer_ip = IpAddress::Parse(peer);
    if (!peer_ip) return std::string(peer);
    // Any client can send the header, so it is ignored unless the peer is a trusted proxy.
    if (proxies.Empty() || !proxies.Contains(*peer_ip)) return peer_ip->Text();
    std::vector<std::string_view> hops;
    for (std::string_view value : forwarded_for) ForEachEntry(value, [&](std::string_view e) { hops.push_back(e); });
    IpAddress client = *peer_ip;
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        auto hop = IpAddress::Parse(*it);
        if (!hop) break;
        client = *hop;
        if (!proxies.Contains(*hop)) break;
    }
    return client.Text();
}

std::string ThrottleAddressUnit(std::string_view address) {
    auto ip = IpAddress::Parse(address);
    if (!ip) return std::string(address);
    if (!ip->v6) return ip->Text();
    IpAddress net = *ip;
    // Clears the low 64 bits, so fd00:1:2:3:4:5:6:7 becomes fd00:1:2:3::/64.
    std::memset(net.bytes.data() + 8, 0, 8);
    return net.Text() + "/64";
}

}  // namespace kelvora
