#pragma once

#include <cstdio>
#include <cstdlib>

// A socket thread serves every connection of its event loop, so one call that blocks there stalls them
// all. Each blocking primitive (the storage client, file reads, password hashing, the database's cancel
// request and name resolution) calls AssertMayBlock first: in debug and sanitizer builds it stops the
// process when it runs on a socket thread, so that a route given the wrong `Execution` fails its tests
// instead of freezing a thread in production.
namespace kelvora::blocking {

namespace detail {
inline thread_local bool t_socket_thread = false;
}  // namespace detail

// Marks the calling thread as a socket thread while it lives.
class SocketThread {
public:
    SocketThread() : outer_(detail::t_socket_thread) { detail::t_socket_thread = true; }
    ~SocketThread() { detail::t_socket_thread = outer_; }
    SocketThread(const SocketThread&) = delete;
    SocketThread& operator=(const SocketThread&) = delete;

private:
    bool outer_;
};

// True on a socket thread, on a fiber of one too.
inline bool OnSocketThread() { return detail::t_socket_thread; }

// `what` names the primitive in the report.
inline void AssertMayBlock([[maybe_unused]] const char* what) {
#ifndef NDEBUG
    if (OnSocketThread()) {
        std::fprintf(stderr, "fatal: %s would block a socket thread\n", what);
        std::abort();
    }
#endif
}

}  // namespace kelvora::blocking
