#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace kelvora::itest {

// A local RFC 3161 time-stamping authority for tests: `openssl ts -reply` with a throw-away CA and signer,
// behind a small HTTP responder on 127.0.0.1 (port 0; url() names the port bound). It answers each POSTed
// request in turn and stops with the object.
class LocalTimestampAuthority {
public:
    enum class Mode {
        kHonest,        // a reply to the request received
        kOtherRequest,  // a properly signed reply, but to a request for other data (no nonce)
    };
    explicit LocalTimestampAuthority(Mode mode = Mode::kHonest);
    ~LocalTimestampAuthority();
    LocalTimestampAuthority(const LocalTimestampAuthority&) = delete;
    LocalTimestampAuthority& operator=(const LocalTimestampAuthority&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tsa"; }
    // The PEM file of the CA that vouches for the signer.
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    int requests() const { return requests_.load(); }

private:
    void Serve();
    std::string Reply(const std::string& query);

    Mode mode_;
    std::string dir_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace kelvora::itest
