/*
 * Provides the stream that is closed from the start: writes are refused, waits return false at
 * once, and ending or aborting it does nothing.
 */
#include "internal/http/response_stream.hpp"

namespace kelvora {

namespace {
class ClosedStreamImpl final : public ResponseStream {
public:
    bool Write(std::string_view) override { return false; }
    void End() override {}
    void Abort() override {}
    std::size_t Unsent() const override { return 0; }
    bool Closed() const override { return true; }
    bool WaitUnsentBelow(std::size_t) override { return false; }
    void OnClose(std::function<void(StreamEnd)> fn) override {
        // The check is needed because calling an empty std::function throws.
        if (fn) fn(StreamEnd::kAborted);
    }
};
}  // namespace

std::shared_ptr<ResponseStream> ClosedStream() { return std::make_shared<ClosedStreamImpl>(); }

}  // namespace kelvora
