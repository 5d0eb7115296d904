#include "fast_path.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../common/runtime.hpp"
#include "interrupt.hpp"
#include "rounding.hpp"
#include "spin_count.hpp"

// Each operation below stands for one operation of the runtime, rounded on its
// own: a product must not be fused into a following sum.
#if defined(_MSC_VER) && !defined(__clang__)
#pragma fp_contract(off)
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace sorvane::fast {

namespace {

constexpr long long exact_limit = 1LL << 53;

bool in_range(long long v) { return v >= -exact_limit && v <= exact_limit; }

Num from_int(long long v) { return {v, 0.0, true}; }
Num from_double(double v) { return {0, v, false}; }

// An exact int converts to the one double equal to it (|v| <= 2**53).
double as_double(const Num& n) { return n.is_int ? static_cast<double>(n.i) : n.d; }

// a + b; false when an integer result leaves the range. (Machine numbers only:
// the runtime's add and subtract of runtime.hpp are other functions.)
bool add_exact(const Num& a, const Num& b, Num& out) {
    if (a.is_int && b.is_int) {
        out = from_int(a.i + b.i);
        return in_range(out.i);
    }
    out = from_double(as_double(a) + as_double(b));
    return true;
}

bool subtract_exact(const Num& a, const Num& b, Num& out) {
    if (a.is_int && b.is_int) {
        out = from_int(a.i - b.i);
        return in_range(out.i);
    }
    out = from_double(as_double(a) - as_double(b));
    return true;
}

// Multiples of 1/4 below 2**45 in magnitude: their sums and differences are
// exact doubles, multiples of 1/4 below 2**46, and round(x, 2) gives back any
// multiple of 1/4 (100x = 25 * 4x is an integer). While the balance and the
// amounts stay such numbers, the rounding has nothing to do.
constexpr double quarters_bound = 35184372088832.0;  // 2**45

bool in_quarters(double v) {
    const double quarters = v * 4.0;  // exact
    return v < quarters_bound && v > -quarters_bound &&
           static_cast<double>(static_cast<long long>(quarters)) == quarters;
}

// The parameter as a Num, if it is an exact int within the range or an exact float.
bool read(PyObject* value, Num& out) {
    if (PyFloat_CheckExact(value)) {
        out = from_double(PyFloat_AS_DOUBLE(value));
        return true;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);  // cannot fail on an int
        if (overflow == 0 && in_range(v)) {
            out = from_int(v);
            return true;
        }
    }
    return false;
}

// Fills the level of the next value of `loses`; false when it leaves the range.
bool extend(Plan& p) {
    if (p.built == p.limit) {
        return false;
    }
    const int loses = p.built;
    long long factor = 2;  // 2 * 3 ** loses, exact for loses <= 32
    for (int k = 0; k < loses; ++k) {
        factor *= 3;
    }
    Level& level = p.level[loses];
    Num stake;
    double paid = 0.0;
    bool ok = true;
    if (p.base_unit.is_int) {
        // base_unit * factor within the range, and 3 times it too
        const long long magnitude = p.base_unit.i < 0 ? -p.base_unit.i : p.base_unit.i;
        ok = magnitude <= exact_limit / factor;
        if (ok) {
            stake = from_int(p.base_unit.i * factor);
            const long long tripled = 3 * stake.i;
            ok = in_range(tripled);
            // int / int true division: both exact doubles, one correctly rounded division
            paid = static_cast<double>(tripled) / 2.0;
        }
    } else {
        stake = from_double(p.base_unit.d * static_cast<double>(factor));
        const double tripled = 3.0 * stake.d;
        paid = tripled / 2.0;
    }
    Num needed;
    ok = ok && add_exact(p.floor, stake, needed);
    if (!ok) {
        p.limit = loses;
        return false;
    }
    level.needed_i = needed.i;
    level.needed_d = as_double(needed);
    level.needed_int = needed.is_int;
    level.stake_i = stake.i;
    level.stake_d = as_double(stake);
    level.stake_int = stake.is_int;
    level.paid = paid;
    level.stake_quarters = in_quarters(level.stake_d);
    level.paid_quarters = in_quarters(paid);
    p.built = loses + 1;
    return true;
}

// `result in First_twelve or result in Third_twelve` where list membership is
// `any(item is result or item == result for item in the_list)`, items tried
// in order (list_contains). An exact int or float compares by value with no
// Python code run: a member exactly when its value is an integer of 1..12 or
// 25..36. Anything else (True, 5.0 as a float subclass, "5", None, an object
// with its own __eq__) goes through rich comparison with the same items in the
// same order; the small ints are the very objects the lists would hold.
bool is_exact_number(PyObject* result) {
    return PyLong_CheckExact(result) || PyFloat_CheckExact(result);
}

int in_dozens_exact(PyObject* result) {
    if (PyLong_CheckExact(result)) {
        PyLongObject* number = reinterpret_cast<PyLongObject*>(result);
        if (!PyUnstable_Long_IsCompact(number)) {
            return 0;  // at least 2**30 in magnitude
        }
        // branch-free: the outcome is as random as the wheel
        const std::size_t v = static_cast<std::size_t>(PyUnstable_Long_CompactValue(number));
        return static_cast<int>((v - 1 < 12) | (v - 25 < 12));
    }
    const double v = PyFloat_AS_DOUBLE(result);
    return ((v >= 1.0 && v <= 12.0) || (v >= 25.0 && v <= 36.0)) && v == std::floor(v);
}

// May run Python code (the result's own __eq__).
int in_dozens_compared(PyObject* result) {
    for (long first : {1L, 25L}) {
        for (long n = first; n < first + 12; ++n) {
            Ref item = new_int(n);
            if (compare_as_container(item, result, Py_EQ)) {
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace

void prepare(Plan& p, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
             PyObject* max_loss) {
    Num ib;
    Num g;
    Num ml;
    if (!read(base_unit, p.base_unit) || !read(initial_balance, ib) || !read(goal, g) ||
        !read(max_loss, ml)) {
        return;
    }
    if (!subtract_exact(ib, ml, p.floor) || !add_exact(ib, g, p.target)) {
        return;
    }
    p.positive = p.base_unit.is_int ? p.base_unit.i > 0 : p.base_unit.d > 0.0;
    // round(int, 2) is the int
    p.start = ib.is_int ? ib : from_double(round2_double(ib.d));
    p.usable = true;
}

Ref to_object(const Num& n) {
    return require(Ref::steal(n.is_int ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.d)));
}

namespace {

// The balance of a session: a Num (the exact int `i` while `is_int`, else the
// double `d`), with whether `d` is in_quarters.
struct Balance : Num {
    bool quarters = false;
};

enum class Step { go_on, over, resume };

bool below_quarters_bound(double v) { return v < quarters_bound && v > -quarters_bound; }

// Steps 3 and 4.1 to 4.2: the floor test and the goal test, then
// balance = round(balance - bet_amount, 2). `over` sets `yes`, the answer of
// step 5; `resume` leaves the balance as it was at the top of the spin.
Step take_stake(Balance& b, const Level& level, const Plan& p, double target_d, bool& yes) {
    if (b.is_int) {
        // an int meets a real as its exact double; NaN compares false
        const double as_real = static_cast<double>(b.i);
        if (!(level.needed_int ? b.i >= level.needed_i : as_real >= level.needed_d) ||
            !(p.target.is_int ? b.i < p.target.i : as_real < target_d)) {
            yes = p.target.is_int ? b.i >= p.target.i : as_real >= target_d;
            return Step::over;
        }
        if (level.stake_int) {
            const long long debited = b.i - level.stake_i;
            if (!in_range(debited)) {
                return Step::resume;
            }
            b.i = debited;  // round(int, 2) is the int
            return Step::go_on;
        }
        b.is_int = false;
        b.quarters = false;
        b.d = round2_double(as_real - level.stake_d);
        return Step::go_on;
    }
    if (!(b.d >= level.needed_d) || !(b.d < target_d)) {
        yes = b.d >= target_d;
        return Step::over;
    }
    if (b.quarters && level.stake_quarters) {
        b.d -= level.stake_d;  // exact, and its own round2
        b.quarters = below_quarters_bound(b.d);
        return Step::go_on;
    }
    b.quarters = false;
    b.d = round2_double(b.d - level.stake_d);
    return Step::go_on;
}

// Steps 4.4 and 4.5: on a win balance = round(balance + 3 * bet_amount / 2, 2)
// and loses = 0, else loses += 1.
void settle(Balance& b, const Level& level, int won, int& loses) {
    if (!b.is_int && b.quarters && level.paid_quarters) {
        // Without a branch on the outcome, which is as random as the wheel:
        // on a win real += paid (exact, and its own round2) and loses = 0.
        const double credited = b.d + level.paid;
        const std::uint64_t win_mask = std::uint64_t{0} - static_cast<std::uint64_t>(won);
        std::uint64_t old_bits = 0;
        std::uint64_t new_bits = 0;
        std::memcpy(&old_bits, &b.d, sizeof b.d);
        std::memcpy(&new_bits, &credited, sizeof credited);
        const std::uint64_t bits = (new_bits & win_mask) | (old_bits & ~win_mask);
        std::memcpy(&b.d, &bits, sizeof b.d);
        b.quarters = (won == 0) | below_quarters_bound(credited);
        loses = (loses + 1) & ~static_cast<int>(win_mask);
        return;
    }
    if (!won) {
        ++loses;
        return;
    }
    loses = 0;
    if (b.is_int) {
        // an int balance meets the real payout as its exact double
        b.is_int = false;
        b.d = static_cast<double>(b.i);
        b.quarters = below_quarters_bound(b.d);
    }
    if (b.quarters && level.paid_quarters) {
        b.d += level.paid;
        b.quarters = below_quarters_bound(b.d);
        return;
    }
    b.quarters = false;
    b.d = round2_double(b.d + level.paid);
}

}  // namespace

Stop play(PyObject* module, PyObject* globals, EngineState& st, Plan& p) {
    Stop s;
    Balance balance{p.start, !p.start.is_int && in_quarters(p.start.d)};
    const double target_d = as_double(p.target);
    int loses = 0;
    // The process's tick count, kept in a register over the session.
    interrupt::Countdown countdown;
    unsigned& spins_to_pause = countdown.left;
    SpinCount spins(st, spins_to_pause);
    for (;;) {
        if (--spins_to_pause == 0) {
            spins.at_pause();  // whole at the pause, where a progress display reads it
            spins_to_pause = interrupt::ticks_between_pauses;
            p.lookups.python([&] { interrupt::pause(st.breaker); });
        }
        if (loses == p.built && !extend(p)) {
            break;  // resume
        }
        const Level& level = p.level[loses];
        const Step step = take_stake(balance, level, p, target_d, s.yes);
        if (step == Step::over) {
            s.answered = true;
            return s;
        }
        if (step == Step::resume) {
            break;
        }
        const Ref result = p.lookups.spin(module, globals, st);
        PyObject* number = result.get();
        const int won = is_exact_number(number)
                            ? in_dozens_exact(number)
                            : p.lookups.python([number] { return in_dozens_compared(number); });
        settle(balance, level, won, loses);
    }
    s.balance = balance.is_int ? from_int(balance.i) : from_double(balance.d);
    s.loses = loses;
    return s;
}

}  // namespace sorvane::fast
