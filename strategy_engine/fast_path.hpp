// Native fast path of the offline simulator.
//
// While every parameter is an exact `int` within ±2**53 or an exact `float`,
// one session is played in machine numbers with the runtime's own results:
// integers stay exact integers (each one is checked against ±2**53, where a
// double holds it exactly), an integer meets a real as the double it converts
// to exactly, so sums and comparisons are the runtime's, a win is paid with the
// runtime's true division, and round2 is round2_exact. Nothing on this path can
// run Python code except the wheel call, the membership test of a wheel result
// that is no exact int or float, and the pause every ticks_between_pauses spins
// (which runs signal handlers and may switch threads), so computing a value early
// or a second time cannot be observed. A pause, like a wheel result's own
// __eq__, runs through the look-ups' `python(...)`, which lets go of what they
// hold first (see lookup_cache.hpp).
//
// The moment an integer would leave the range (or the losing run grows past
// the stake table), `play` stops at the top of a spin, before the tests and
// before the wheel call, and the caller continues on the generic path from that
// balance and `loses`.
//
// The look-ups of `Percentages.spin_wheel` (each spin) and of
// `Sorvane_Simulator` (each session) stay; they are kept under a dict watcher
// that sees every change that could alter them (see lookup_cache.hpp).
#pragma once

#include "engine.hpp"
#include "lookup_cache.hpp"

namespace sorvane::fast {

// A number of the fast path: an exact integer or a double.
struct Num {
    long long i = 0;
    double d = 0.0;
    bool is_int = true;
};

// What the stake rule gives at one value of `loses`. The `_d` members hold
// the exact double of an integer value too.
struct Level {
    long long needed_i;  // (initial_balance - max_loss) + stake: the floor test's bound
    double needed_d;
    long long stake_i;  // base_unit * (2 * 3 ** loses): bet_amount
    double stake_d;
    double paid;  // 3 * bet_amount / 2: what a win pays
    bool needed_int;
    bool stake_int;
    bool stake_quarters;  // stake_d is a multiple of 1/4 below 2**45 in magnitude
    bool paid_quarters;   // paid likewise
};

// 2 * 3**32 < 2**53 < 2 * 3**33: the factor of the stake stays exact up to 32.
constexpr int max_levels = 33;

// The parameters of one estimate (or of one direct call), read once.
struct Plan {
    bool usable = false;    // all four exact and in range; else the generic path
    bool positive = false;  // base_unit > 0
    Num base_unit;
    Num start;   // round2(initial_balance)
    Num floor;   // initial_balance - max_loss
    Num target;  // initial_balance + goal
    int built = 0;
    int limit = max_levels;  // levels that exist; the generic path goes on beyond
    Level level[max_levels];
    CachedLookups lookups;
};

// Reads the parameters into `plan`.
void prepare(Plan& plan, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
             PyObject* max_loss);

// Where a session on the fast path stopped: with its answer, or at the top of
// a spin that the generic path takes on from.
struct Stop {
    bool answered = false;
    bool yes = false;  // answered: the goal was met
    Num balance;       // else: the state at the top of the spin
    int loses = 0;
};

// Plays one session of a usable plan with a positive base unit; `globals` is
// the module's namespace.
Stop play(PyObject* module, PyObject* globals, EngineState& st, Plan& plan);

// The number as the runtime's int or float.
Ref to_object(const Num& n);

}  // namespace sorvane::fast
