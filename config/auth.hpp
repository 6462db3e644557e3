#pragma once

#include <string>

namespace kelvora {

// Section "auth": sign-in throttling and the password-check pool. A limit of 0 turns its throttle off.
struct AuthConfig {
    int email_max_failures = 5;             // email-max-failures: consecutive failures before the back-off
    int email_window_in_second = 900;       // email-window-in-second: failures further apart start over
    int email_max_backoff_in_second = 900;  // email-max-backoff-in-second: the back-off doubles from 1 s to this
    int address_max_failures = 300;         // address-max-failures: failures per client address per window
    int address_window_in_second = 900;     // address-window-in-second
    std::string trusted_proxies;            // trusted-proxies: comma-separated addresses or CIDR ranges
    int bcrypt_threads = 0;                 // bcrypt-threads: 0 is half the cores, at least one
    int bcrypt_queue_per_thread = 40;       // bcrypt-queue-per-thread: waiting checks per thread before 503
};

}  // namespace kelvora
