#pragma once

// Which peer addresses outbound requests (webhooks) may reach by default: the public internet only, not
// the host itself nor the networks behind it.

#include <sys/socket.h>

#include <string_view>

namespace kelvora {

// False for loopback, private, shared (carrier NAT), link-local, multicast, unspecified, broadcast and
// reserved (240/4) addresses of IPv4 and IPv6, IPv4 inside IPv6 (mapped, compatible, NAT64) judged as the IPv4
// address; false for any other family.
bool IsPublicAddress(const sockaddr* address);

// The same for a numeric address text ("10.0.0.1", "::1"); false when the text is not one.
bool IsPublicAddressText(std::string_view text);

}  // namespace kelvora
