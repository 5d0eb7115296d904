// Native fast path of the offline simulator.
//
// While every parameter is an exact `int` within ±2**53 or an exact `float`,
// one session is played in machine numbers with the runtime's own results:
// integers stay exact integers (each one is checked against ±2**53, where a
// double holds it exactly), an integer meets a real as the double it converts
// to exactly, so sums and comparisons are the runtime's, a win is paid with the
// runtime's true division, and round2 is round2_exact. Nothing on this path can
// run Python code except the wheel call and the membership test of a wheel
// result that is no exact int or float, so computing a value early or a second
// time cannot be observed.
//
// The moment an integer would leave the range (or the losing run grows past
// the stake table), `play` stops at the top of a spin, before the tests and
// before the wheel call, and the caller continues on the generic path from that
// balance and `loses`.
//
// The look-ups of `Percentages.spin_wheel` (each spin) and of
// `Sorvane_Simulator` (each session) stay; they are cached under a dict watcher
// that sees every change that could alter them (see fast_path.cpp).
#pragma once

#include "engine.hpp"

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

// Percentages.spin_wheel as last found, with the module that held it. The
// references are held only while no Python code runs but the wheel call
// itself, when the generic path holds the same two: they are dropped right
// after a wheel call that changed one of the two namespaces, and before any
// other Python code runs (a wheel result's own __eq__, a replaced simulator,
// the generic path, the end of the estimate).
struct WheelCache {
    Ref owner;  // the module bound to `Percentages` in the module's namespace
    Ref wheel;  // its `spin_wheel`
    unsigned long long generation = 0;
    unsigned long long failed_at = ~0ULL;  // generation of the last fill that did not apply
    void drop() {
        wheel.reset();
        owner.reset();
    }
};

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
    WheelCache cache;
    // The caller checked the dict watcher at the start of this session (the estimate
    // does, for its own look-up): play need not check it again. play clears it.
    bool watcher_checked = false;
};

// Reads the parameters into `plan`. False with an exception set on failure.
bool prepare(Plan& plan, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
             PyObject* max_loss);

enum class Outcome { error, answered, resume };

struct Session {
    Outcome outcome = Outcome::error;
    bool yes = false;  // answered: the goal was met
    Num balance;       // resume: the state at the top of a spin
    int loses = 0;
};

// Plays one session of a usable plan with a positive base unit; `globals` is
// the module's namespace.
Session play(PyObject* module, PyObject* globals, EngineState* st, Plan& plan);

// Moves on with every change of a watched namespace that could alter a cached
// look-up (see fast_path.cpp).
extern unsigned long long namespace_generation;

// Watches `dict` so that look-ups in it may be cached; false when they may
// not (no watcher to be had, or a key that is not an exact str).
bool watch_for_cache(PyObject* dict);

// Whether the engine's watcher still watches `dict` (see fast_path.cpp); when
// it was cleared, the generation moves on and false is returned.
bool watcher_intact(PyObject* dict) noexcept;

// Clears the engine's dict watcher at the end of its interpreter, which still
// runs; the next interpreter adds its own.
void forget_watcher() noexcept;

// The number as the runtime's int or float.
Ref to_object(const Num& n);

}  // namespace sorvane::fast
