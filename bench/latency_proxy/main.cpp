// latency-proxy UPSTREAM_HOST UPSTREAM_PORT ROUND_TRIP_MICROSECONDS [THREADS]
//
// Listens on 127.0.0.1 at a port the system picks, prints "listening PORT", and connects every client to
// the upstream through a delay line of half the round trip each way. SIGUSR1 prints what it added since
// the last report (one line per direction) and starts over; SIGTERM or SIGINT prints it and exits.
#include <sys/prctl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency_proxy/latency_proxy.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void Report(kelvora::bench::LatencyProxy& proxy) {
    std::cout << kelvora::bench::FormatFigures("to-server", proxy.ToUpstream().Take()) << '\n'
              << kelvora::bench::FormatFigures("to-client", proxy.ToClient().Take()) << std::endl;
}

void WaitForSignals(asio::signal_set& signals, kelvora::bench::LatencyProxy& proxy, asio::io_context& io) {
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        Report(proxy);
        if (signal == SIGUSR1) return WaitForSignals(signals, proxy, io);
        proxy.Stop();
        io.stop();
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: latency-proxy UPSTREAM_HOST UPSTREAM_PORT ROUND_TRIP_MICROSECONDS [THREADS]\n";
        return 2;
    }
    try {
        const tcp::endpoint upstream(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::stoul(argv[2])));
        const std::chrono::microseconds round_trip(std::stol(argv[3]));
        const int threads = argc == 5 ? std::stoi(argv[4]) : 4;
        asio::io_context io;
        kelvora::bench::LatencyProxy proxy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), upstream,
                                           round_trip);
        asio::signal_set signals(io, SIGUSR1, SIGTERM, SIGINT);
        WaitForSignals(signals, proxy, io);
        proxy.Start();
        std::cout << "listening " << proxy.Port() << std::endl;
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&io] {
                // Timers fire within a microsecond of their time rather than the default 50.
                prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
                io.run();
            });
        }
        for (auto& t : pool) t.join();
    } catch (const std::exception& e) {
        std::cerr << "latency-proxy: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
