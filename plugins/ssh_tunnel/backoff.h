// The pause between restarts of the tunnel. Process-wide: the program sleeps
// on the client that ended and then makes a new one.
#pragma once

#include <chrono>

namespace fendrel_tunnel {

// The next pause: 1 s, doubled after each one, at most 30 s.
std::chrono::milliseconds take_backoff();

// A run ended after `connected` time with the forward in place; 60 s or more
// starts the pauses again from 1 s.
void note_run_ended(std::chrono::steady_clock::duration connected);

} // namespace fendrel_tunnel
