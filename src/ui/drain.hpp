#pragma once
// Taking everything a channel holds in one pass of the UI loop.

#include <utility>

#include "channels.hpp"

namespace tidelark {

// Hands every message waiting on `receiver` to `take`, in order; true when
// anything came (the screen may have to show it).
template <class T, class Take>
bool drain(Receiver<T>& receiver, Take&& take) {
    bool arrived = false;
    T message;
    while (receiver.try_recv(message) == RecvStatus::Received) {
        take(std::move(message));
        message = T{};
        arrived = true;
    }
    return arrived;
}

}  // namespace tidelark
