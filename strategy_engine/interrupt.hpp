// Pauses of a long run: the estimate, the search and the simulator check for
// signals (so Ctrl-C stops them with KeyboardInterrupt) and let waiting
// threads take the GIL at a short, bounded interval.
//
// A spin counts one tick and the start of a session `session_ticks`; every
// `ticks_between_pauses` ticks the run pauses: PyErr_CheckSignals (which runs
// the Python signal handlers and raises what they raise), then a call of an
// empty Python function, whose evaluation hands the GIL to a thread that asked
// for it (after the runtime's switch interval), as Python code would. With a
// wheel written in C, 8192 ticks take well under a millisecond; counting costs
// an increment and a compare per spin.
//
// A pause may run Python code (a signal handler, other threads): a caller
// that holds references the generic path would not hold drops them first.
#pragma once

#include "../common/runtime.hpp"

namespace sorvane::interrupt {

constexpr unsigned ticks_between_pauses = 8192;
constexpr unsigned session_ticks = 32;

// Ticks since the last pause. Process-wide: a pause is due every so many ticks
// of the whole process, whichever module or call counts them (the GIL orders them).
inline unsigned ticks = 0;

// Counts `weight` ticks; true when a pause is due (the count starts over).
inline bool due(unsigned weight = 1) noexcept {
    ticks += weight;
    if (ticks < ticks_between_pauses) {
        return false;
    }
    ticks = 0;
    return true;
}

// The ticks left to the next pause, in a local over a hot loop (one
// decrement per spin): taken from the count, written back when it goes.
struct Countdown {
    unsigned left = ticks_between_pauses - ticks;
    Countdown() = default;
    Countdown(const Countdown&) = delete;
    Countdown& operator=(const Countdown&) = delete;
    ~Countdown() { ticks = ticks_between_pauses - left; }
};

// Checks for signals, then lets waiting threads run; throws with the
// exception of a signal handler (KeyboardInterrupt for SIGINT). `breaker` is
// the caller's slot for the empty function it calls (made at the first pause,
// a strong reference the caller's module state owns).
void pause(PyObject*& breaker);

}  // namespace sorvane::interrupt
