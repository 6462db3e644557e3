#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <thread>

#include "internal/util/blocking.hpp"
#include "internal/util/fiber.hpp"

namespace kelvora::itest {

// One socket thread's event loop (the server's loop, polled waits included), marked as one (so a blocking call on it
// stops debug builds); Run starts a fiber on it and hands back what the fiber returns.
class FiberThread {
public:
    FiberThread()
        : work_(boost::asio::make_work_guard(io_)), thread_([this] {
              const blocking::SocketThread socket_thread;
              fiber::RunLoop(io_, {});
          }) {}
    ~FiberThread() {
        work_.reset();
        thread_.join();
    }
    FiberThread(const FiberThread&) = delete;
    FiberThread& operator=(const FiberThread&) = delete;

    template <class F>
    auto Run(F f) {
        using R = decltype(f());
        auto done = std::make_shared<std::promise<R>>();
        auto result = done->get_future();
        boost::asio::post(io_, [this, done, f = std::move(f)]() mutable {
            fiber::Start(io_, [done, f = std::move(f)]() mutable { done->set_value(f()); });
        });
        return result;
    }

private:
    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace kelvora::itest
