#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"

namespace kelvora {

inline constexpr std::string_view kTargetNotAllowed = "target address not allowed";

struct WebhookPost {
    std::string URL;
    std::vector<std::pair<std::string, std::string>> Headers;  // values free of CR, LF and NUL
    std::string Body;                                          // sent as application/json
};

// How a POST ended: the status when an answer came, else why not.
struct WebhookAnswer {
    std::optional<int> Status;
    std::string Error;       // empty when an answer came
    bool Cancelled = false;  // the context was cancelled before the answer came
};

// Outbound POSTs of webhook deliveries. Blocks: worker threads only.
class WebhookClient {
public:
    virtual ~WebhookClient() = default;
    virtual WebhookAnswer Post(const Context& ctx, const WebhookPost& post) const = 0;
};

class WebhookClientImpl final : public WebhookClient {
public:
    struct Options {
        std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // the whole exchange
        // Loopback, private, link-local and multicast peers are refused unless this is set.
        bool allow_private_targets = false;
    };
    explicit WebhookClientImpl(Options options);

    WebhookAnswer Post(const Context& ctx, const WebhookPost& post) const override;

private:
    Options options_;
};

}  // namespace kelvora
