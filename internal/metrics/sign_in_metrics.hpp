#pragma once

namespace kelvora {

// Outcomes of sign-in attempts, counted for operators. Implementations are thread-safe and cheap.
class SignInMetrics {
public:
    virtual ~SignInMetrics() = default;
    virtual void Succeeded() = 0;
    // Unknown e-mail, wrong password or a deactivated user.
    virtual void Failed() = 0;
    // Refused by the attempt limit before the password was checked.
    virtual void Throttled() = 0;
};

}  // namespace kelvora
