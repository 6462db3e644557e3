/*
 * Buffers a response body between the code that writes it and the connection that sends it, with
 * the shared state under mu_. Write and End add to pending_ and wake the connection; Take hands
 * the bytes over, and Written lowers unsent_, which can release WaitUnsentBelow. A cut reaches the
 * connection through StreamCut, while Finish lets go of the connection and reports the reason to
 * the OnClose callback.
 */
#include "internal/app/http_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "internal/app/http_connection.hpp"

namespace kelvora {

HttpStream::HttpStream(std::shared_ptr<HttpConnection> conn, StreamOptions options, bool chunked, bool empty)
    : conn_(std::move(conn)), options_(options), chunked_(chunked), ended_(empty) {}

std::shared_ptr<ResponseStream> HttpStream::Handle(const std::shared_ptr<HttpStream>& stream) {
    struct Release {
        std::shared_ptr<HttpStream> stream;
        void operator()(ResponseStream*) {
            // Dropping the last handle cuts a stream that was not ended; after End this does
            // nothing.
            stream->Abort();
            stream.reset();
        }
    };
    return std::shared_ptr<ResponseStream>(stream.get(), Release{stream});
}

bool HttpStream::Write(std::string_view bytes) {
    std::unique_lock lock(mu_);
    if (closed_ || ended_) return false;
    // In chunked framing a chunk of size zero would end the body.
    if (bytes.empty()) return true;
    // unsent_ also counts bytes already taken but not yet reported by Written. With a limit of 100
    // and 80 unsent, 30 more cut the stream.
    if (options_.max_unsent != 0 && unsent_ + bytes.size() > options_.max_unsent) {
        CutLocked(StreamEnd::kTooSlow, lock);
        return false;
    }
    if (chunked_) fmt::format_to(std::back_inserter(pending_), "{:x}\r\n", bytes.size());
    pending_.append(bytes);
    if (chunked_) pending_ += "\r\n";
    // Counts body bytes without chunk framing, the same measure as unsent_.
    pending_body_ += bytes.size();
    unsent_ += bytes.size();
    Wake(lock);
    return true;
}

void HttpStream::End() {
    std::unique_lock lock(mu_);
    if (closed_ || ended_) return;
    ended_ = true;
    if (chunked_) pending_ += "0\r\n\r\n";
    Wake(lock);
}

void HttpStream::Abort() {
    std::unique_lock lock(mu_);
    if (closed_ || ended_) return;
    CutLocked(StreamEnd::kAborted, lock);
}

std::size_t HttpStream::Unsent() const {
    std::lock_guard lock(mu_);
    return unsent_;
}

bool HttpStream::Closed() const {
    std::lock_guard lock(mu_);
    return closed_ || ended_;
}

bool HttpStream::WaitUnsentBelow(std::size_t bytes) {
    for (;;) {
        fiber::Signal signal;
        {
            std::lock_guard lock(mu_);
            if (closed_ || ended_) return false;
            if (unsent_ <= bytes) return true;
            // There is one waiter slot, and it points at this round's local signal, so whoever
            // sets it also clears it. The loop then checks the state afresh.
            waiter_ = &signal;
            wait_below_ = bytes;
        }
        signal.Wait();
    }
}

void HttpStream::OnClose(std::function<void(StreamEnd)> fn) {
    std::unique_lock lock(mu_);
    if (ended_ || told_) return;
    // Once Finish has run, nothing else would call fn, so it is called here, outside the lock.
    if (closed_ && conn_ == nullptr) {
        told_ = true;
        const StreamEnd reason = reason_;
        lock.unlock();
        fn(reason);
        return;
    }
    on_close_ = std::move(fn);
}

void HttpStream::CutLocked(StreamEnd reason, std::unique_lock<std::mutex>& lock) {
    closed_ = true;
    reason_ = reason;
    if (waiter_ != nullptr) {
        waiter_->Set();
        waiter_ = nullptr;
    }
    std::shared_ptr<HttpConnection> conn = conn_;
    lock.unlock();
    if (conn) conn->StreamCut(shared_from_this(), reason);
}

void HttpStream::Wake(std::unique_lock<std::mutex>& lock) {
    // One posted wake covers all writes until Take clears the flag.
    if (wake_posted_ || conn_ == nullptr) return;
    wake_posted_ = true;
    std::shared_ptr<HttpConnection> conn = conn_;
    lock.unlock();
    conn->StreamWake(shared_from_this());
}

HttpStream::Piece HttpStream::Take() {
    std::lock_guard lock(mu_);
    wake_posted_ = false;
    Piece piece{std::move(pending_), pending_body_};
    pending_.clear();
    pending_body_ = 0;
    return piece;
}

void HttpStream::Written(std::size_t body_bytes) {
    std::lock_guard lock(mu_);
    unsent_ -= std::min(unsent_, body_bytes);
    if (waiter_ != nullptr && unsent_ <= wait_below_) {
        waiter_->Set();
        waiter_ = nullptr;
    }
}

bool HttpStream::Ended() const {
    std::lock_guard lock(mu_);
    // The closing chunk may still be waiting in pending_ after End.
    return ended_ && pending_.empty();
}

void HttpStream::Finish(std::optional<StreamEnd> reason) {
    std::function<void(StreamEnd)> tell;
    StreamEnd told = StreamEnd::kAborted;
    std::shared_ptr<HttpConnection> conn;
    {
        std::lock_guard lock(mu_);
        conn = std::move(conn_);
        // No reason means a normal end, which calls no callback. An earlier cut keeps its own
        // reason.
        if (reason && !ended_) {
            if (!closed_) {
                closed_ = true;
                reason_ = *reason;
            }
            if (!told_ && on_close_) {
                told_ = true;
                tell = std::move(on_close_);
                told = reason_;
            }
        }
        ended_ = ended_ || !reason;
        if (waiter_ != nullptr) {
            waiter_->Set();
            waiter_ = nullptr;
        }
        on_close_ = nullptr;
    }
    // Runs after the lock is released, so the callback may call the stream's methods.
    if (tell) tell(told);
}

}  // namespace kelvora
