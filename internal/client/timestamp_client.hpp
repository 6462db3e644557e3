#pragma once

#include <chrono>
#include <string>

#include "internal/appcontext/context.hpp"
#include "internal/util/digest.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// An RFC 3161 time-stamping authority, reached over HTTP.
class TimestampAuthority {
public:
    virtual ~TimestampAuthority() = default;
    // A token for the SHA-256 value (DER of the TimeStampToken), once the authority's reply has been checked
    // against the request (its nonce and imprint) and its signature against the configured CA.
    virtual Result<std::string> Stamp(const Context& ctx, const Digest& hash) const = 0;
};

// Whether a stored token is the authority's signature over exactly this SHA-256 value, with a signer
// that the CA file's certificates vouch for. A token that does not parse is no match.
Result<bool> TimestampMatches(const std::string& ca_file, const std::string& token, const Digest& hash);

class TimestampClientImpl final : public TimestampAuthority {
public:
    // url: where requests are POSTed; ca_file: PEM certificates that the authority's signer chains to.
    TimestampClientImpl(std::string url, std::string ca_file,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(30'000))
        : url_(std::move(url)), ca_file_(std::move(ca_file)), timeout_(timeout) {}

    Result<std::string> Stamp(const Context& ctx, const Digest& hash) const override;

private:
    std::string url_;
    std::string ca_file_;
    std::chrono::milliseconds timeout_;
};

}  // namespace kelvora
