/*
 * Declares the one-way conversion from a stored event to its API record.
 */
#pragma once

#include "internal/contract/event.hpp"
#include "internal/entities/event.hpp"

namespace kelvora {

EventResponse EventToContract(const Event& event);

}  // namespace kelvora
