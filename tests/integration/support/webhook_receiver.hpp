#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::itest {

// An HTTP receiver of webhook POSTs on 127.0.0.1 (port 0, bound at construction, so the port is known
// before it accepts). While down, the port is bound but not listening: connections are refused, as with a
// receiver that is off. Each connection is served on a thread of its own, one request, then closed.
class WebhookReceiver {
public:
    struct Request {
        std::string method, target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        std::string Header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };
    // Gives the status to answer (a 3xx answer carries "Location: /redirected"); may block (a receiver that is slow to
    // answer). Runs on the connection's thread.
    using Answer = std::function<int(const Request&)>;

    explicit WebhookReceiver(Answer answer, bool up = true);
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    void Up();
    unsigned short port() const { return port_; }
    std::string url(const std::string& path = "/hook") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The requests read so far, in order of arrival.
    std::vector<Request> Requests() const;
    // Waits until the predicate holds over the requests; false at the safety limit.
    bool WaitFor(const std::function<bool(const std::vector<Request>&)>& pred) const;
    // Most requests carrying one X-Kelvora-Delivery value that were being answered at the same time.
    int MostAtOnce() const;

private:
    void Accept();
    void Serve(int fd);
    void Close(int fd);

    Answer answer_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;
    std::map<std::string, int> in_flight_;
    int most_at_once_ = 0;
    std::vector<int> open_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace kelvora::itest
