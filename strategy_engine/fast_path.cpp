#include "fast_path.hpp"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "../common/interrupt.hpp"
#include "../common/rounding.hpp"
#include "../common/runtime.hpp"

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

// a + b; false when an integer result leaves the range.
bool add(const Num& a, const Num& b, Num& out) {
    if (a.is_int && b.is_int) {
        out = from_int(a.i + b.i);
        return in_range(out.i);
    }
    out = from_double(as_double(a) + as_double(b));
    return true;
}

bool subtract(const Num& a, const Num& b, Num& out) {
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
    ok = ok && add(p.floor, stake, needed);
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
int in_dozens(PyObject* result) {
    if (PyLong_CheckExact(result)) {
        PyLongObject* number = reinterpret_cast<PyLongObject*>(result);
        if (!PyUnstable_Long_IsCompact(number)) {
            return 0;  // at least 2**30 in magnitude
        }
        // branch-free: the outcome is as random as the wheel
        const std::size_t v = static_cast<std::size_t>(PyUnstable_Long_CompactValue(number));
        return static_cast<int>((v - 1 < 12) | (v - 25 < 12));
    }
    if (PyFloat_CheckExact(result)) {
        const double v = PyFloat_AS_DOUBLE(result);
        return ((v >= 1.0 && v <= 12.0) || (v >= 25.0 && v <= 36.0)) && v == std::floor(v);
    }
    for (long first : {1L, 25L}) {
        for (long n = first; n < first + 12; ++n) {
            Ref item = Ref::steal(PyLong_FromLong(n));
            if (!item) {
                return -1;
            }
            int equal = PyObject_RichCompareBool(item.get(), result, Py_EQ);
            if (equal != 0) {
                return equal;
            }
        }
    }
    return 0;
}

// Percentages.spin_wheel, found as the generic path finds it: `Percentages` in
// the module's namespace, then among the builtins; then the attribute.
//
// For an object whose type is exactly the module type, getattr is the generic
// attribute look-up: the type's MRO (module, object) is searched first, then
// the module's __dict__, and only when both miss does the module's __getattr__
// come in. Neither builtin type has an attribute named "spin_wheel" and both
// are immutable, so whenever __dict__ holds the name, getattr returns exactly
// that dict entry. A miss falls back to getattr itself, which searches the
// dict once more (observable only through a non-string key whose hash equals
// that of "spin_wheel" and whose __eq__ has side effects).
// `owner` keeps the module alive over the call, as the generic path does.
Ref find_wheel(PyObject* module, PyObject* globals, EngineState* st, Ref& owner) {
    PyObject* found = PyDict_GetItemWithError(globals, st->Percentages);
    if (found == nullptr) {
        if (PyErr_Occurred() != nullptr) {
            throw PythonError();
        }
        owner = load_global(module, st->Percentages);
        return get_attr(owner, st->spin_wheel);
    }
    owner = Ref::borrow(found);
    if (Py_IS_TYPE(owner.get(), &PyModule_Type)) {
        PyObject* wheel = PyDict_GetItemWithError(PyModule_GetDict(owner.get()), st->spin_wheel);
        if (wheel != nullptr) {
            return Ref::borrow(wheel);
        }
        if (PyErr_Occurred() != nullptr) {
            // getattr passes on any error of its dict search but AttributeError,
            // which sends it on to the module's __getattr__.
            if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) {
                throw PythonError();
            }
            PyErr_Clear();
        }
    }
    return get_attr(owner, st->spin_wheel);
}

// Caching look-ups between spins and sessions.
//
// A look-up of a str key in a dict whose keys are all exact str runs no
// Python code, so its result changes only when the dict changes. A dict
// watcher sees every change of a watched dict; `namespace_generation` moves on
// with each one that could change the look-up of "Percentages" or
// "Sorvane_Simulator" in the module's namespace or of "spin_wheel" in the
// namespace of `Percentages`: anything but adding, setting or deleting some
// other exact-str key. While the generation stands, a cached look-up is what
// the look-up would find.
int watcher_id = -1;
PyInterpreterState* watcher_interpreter = nullptr;
bool watcher_unavailable = false;

bool is_watched_name(PyObject* key) {
    return PyUnicode_CompareWithASCIIString(key, "Percentages") == 0 ||
           PyUnicode_CompareWithASCIIString(key, "spin_wheel") == 0 ||
           PyUnicode_CompareWithASCIIString(key, "Sorvane_Simulator") == 0;
}

int on_dict_event(PyDict_WatchEvent event, PyObject* /*dict*/, PyObject* key,
                  PyObject* /*new_value*/) noexcept {
    const bool key_event = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED ||
                           event == PyDict_EVENT_DELETED;
    if (!key_event || !PyUnicode_CheckExact(key) || is_watched_name(key)) {
        ++namespace_generation;
    }
    return 0;
}

// The watcher of this interpreter; -1 when none can be had (the runtime has a
// few watcher slots only), and then every look-up is made afresh.
int watcher() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (watcher_interpreter != interpreter && !watcher_unavailable) {
        watcher_id = PyDict_AddWatcher(on_dict_event);
        if (watcher_id < 0) {
            PyErr_Clear();  // only this optimisation is lost
            watcher_unavailable = true;
        }
        watcher_interpreter = interpreter;
    }
    return watcher_unavailable ? -1 : watcher_id;
}

bool only_str_keys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// Fills the wheel cache when both namespaces qualify and the owner is of the
// exact module type; runs no Python code (the look-ups are in dicts whose keys
// are all exact str). A failed look-up (a failed allocation) throws.
bool fill(WheelCache& cache, PyObject* globals, EngineState* st) {
    if (cache.failed_at == namespace_generation) {
        return false;
    }
    Ref owner = watch_for_cache(globals) ? dict_get(globals, st->Percentages) : Ref();
    PyObject* owner_dict =
        owner && Py_IS_TYPE(owner.get(), &PyModule_Type) ? PyModule_GetDict(owner.get()) : nullptr;
    Ref wheel = owner_dict != nullptr && watch_for_cache(owner_dict)
                    ? dict_get(owner_dict, st->spin_wheel)
                    : Ref();
    if (!wheel) {
        cache.failed_at = namespace_generation;
        return false;
    }
    cache.owner = std::move(owner);
    cache.wheel = std::move(wheel);
    cache.generation = namespace_generation;
    return true;
}

}  // namespace

unsigned long long namespace_generation = 1;

// Another extension may clear the engine's watcher (PyDict_ClearWatcher with
// its id), after which no change is seen. PyDict_Watch fails for an id that
// holds no watcher, so a cached look-up is trusted only while watching the
// dict again succeeds; a lost watcher moves the generation on (every cache
// goes) and is added afresh at the next fill. The check is made at the start
// of each session (of the estimate's look-up of Sorvane_Simulator, and of the
// wheel cache in play), so a watcher cleared during a session is noticed when
// that session ends. Not caught: an extension that
// clears the watcher and adds one of its own, which gets the same id; the
// runtime offers no way to read which callback an id holds.
bool watcher_intact(PyObject* dict) noexcept {
    if (watcher_unavailable || watcher_interpreter == nullptr) {
        return false;
    }
    if (PyDict_Watch(watcher_id, dict) == 0) {
        return true;
    }
    PyErr_Clear();
    ++namespace_generation;
    watcher_interpreter = nullptr;
    return false;
}

void forget_watcher() noexcept {
    if (watcher_interpreter != nullptr && !watcher_unavailable &&
        watcher_interpreter == PyInterpreterState_Get() && PyDict_ClearWatcher(watcher_id) < 0) {
        PyErr_Clear();
    }
    watcher_interpreter = nullptr;
    watcher_unavailable = false;
    ++namespace_generation;
}

bool watch_for_cache(PyObject* dict) {
    const int id = watcher();
    if (id < 0 || PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return only_str_keys(dict);
}

bool prepare(Plan& p, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
             PyObject* max_loss) {
    p = Plan();
    Num ib;
    Num g;
    Num ml;
    if (!read(base_unit, p.base_unit) || !read(initial_balance, ib) || !read(goal, g) ||
        !read(max_loss, ml)) {
        return true;
    }
    if (!subtract(ib, ml, p.floor) || !add(ib, g, p.target)) {
        return true;
    }
    p.positive = p.base_unit.is_int ? p.base_unit.i > 0 : p.base_unit.d > 0.0;
    p.start = ib;  // round(int, 2) is the int
    if (!ib.is_int) {
        p.start = from_double(0.0);
        if (!round2_double(ib.d, p.start.d)) {
            return false;
        }
    }
    p.usable = true;
    return true;
}

Ref to_object(const Num& n) {
    return Ref::steal(n.is_int ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.d));
}

namespace {

// The balance of a session in scalars: the exact int `whole` while `is_int`,
// else the double `real`, which is in_quarters while `quarters`.
struct Balance {
    long long whole;
    double real;
    bool is_int;
    bool quarters;
};

enum class Step { go_on, over, resume, error };

bool below_quarters_bound(double v) { return v < quarters_bound && v > -quarters_bound; }

// Steps 3 and 4.1 to 4.2: the floor test and the goal test, then
// balance = round(balance - bet_amount, 2). `over` sets `yes`, the answer of
// step 5; `resume` leaves the balance as it was at the top of the spin.
Step take_stake(Balance& b, const Level& level, const Plan& p, double target_d, bool& yes) {
    if (b.is_int) {
        // an int meets a real as its exact double; NaN compares false
        const double as_real = static_cast<double>(b.whole);
        if (!(level.needed_int ? b.whole >= level.needed_i : as_real >= level.needed_d) ||
            !(p.target.is_int ? b.whole < p.target.i : as_real < target_d)) {
            yes = p.target.is_int ? b.whole >= p.target.i : as_real >= target_d;
            return Step::over;
        }
        if (level.stake_int) {
            const long long debited = b.whole - level.stake_i;
            if (!in_range(debited)) {
                return Step::resume;
            }
            b.whole = debited;  // round(int, 2) is the int
            return Step::go_on;
        }
        b.is_int = false;
        b.quarters = false;
        return round2_double(as_real - level.stake_d, b.real) ? Step::go_on : Step::error;
    }
    if (!(b.real >= level.needed_d) || !(b.real < target_d)) {
        yes = b.real >= target_d;
        return Step::over;
    }
    if (b.quarters && level.stake_quarters) {
        b.real -= level.stake_d;  // exact, and its own round2
        b.quarters = below_quarters_bound(b.real);
        return Step::go_on;
    }
    b.quarters = false;
    return round2_double(b.real - level.stake_d, b.real) ? Step::go_on : Step::error;
}

// result = wheel(), the wheel of the cache; the cache goes when the call
// changed one of the two namespaces, as the generic path lets go of them then.
Ref call_cached(WheelCache& cache) {
    Ref result = Ref::steal(PyObject_CallNoArgs(cache.wheel.get()));
    assert((!result) == (PyErr_Occurred() != nullptr));
    if (cache.generation != namespace_generation) {
        cache.drop();
    }
    return result;
}

// The spin when the cache does not hold: filled afresh, else the wheel looked up now.
Ref spin_uncached(PyObject* module, PyObject* globals, EngineState* st, WheelCache& cache) {
    try {
        cache.drop();
        if (fill(cache, globals, st)) {
            return call_cached(cache);
        }
        Ref owner;
        Ref wheel = find_wheel(module, globals, st, owner);
        return require(Ref::steal(PyObject_CallNoArgs(wheel.get())));
    } catch (const PythonError&) {
        return {};
    }
}

// Step 4.3: result = Percentages.spin_wheel(), through the cache while it
// holds, else looked up afresh. Empty with an exception set on failure.
Ref spin(PyObject* module, PyObject* globals, EngineState* st, WheelCache& cache) {
    if (cache.wheel && cache.generation == namespace_generation &&
        Py_IS_TYPE(cache.owner.get(), &PyModule_Type)) {
        return call_cached(cache);
    }
    return spin_uncached(module, globals, st, cache);
}

// Steps 4.4 and 4.5: on a win balance = round(balance + 3 * bet_amount / 2, 2)
// and loses = 0, else loses += 1. False with an exception set on failure.
bool settle(Balance& b, const Level& level, int won, int& loses) {
    if (!b.is_int && b.quarters && level.paid_quarters) {
        // Without a branch on the outcome, which is as random as the wheel:
        // on a win real += paid (exact, and its own round2) and loses = 0.
        const double credited = b.real + level.paid;
        const std::uint64_t win_mask = std::uint64_t{0} - static_cast<std::uint64_t>(won);
        std::uint64_t old_bits = 0;
        std::uint64_t new_bits = 0;
        std::memcpy(&old_bits, &b.real, sizeof b.real);
        std::memcpy(&new_bits, &credited, sizeof credited);
        const std::uint64_t bits = (new_bits & win_mask) | (old_bits & ~win_mask);
        std::memcpy(&b.real, &bits, sizeof b.real);
        b.quarters = (won == 0) | below_quarters_bound(credited);
        loses = (loses + 1) & ~static_cast<int>(win_mask);
        return true;
    }
    if (!won) {
        ++loses;
        return true;
    }
    loses = 0;
    if (b.is_int) {
        // an int balance meets the real payout as its exact double
        b.is_int = false;
        b.real = static_cast<double>(b.whole);
        b.quarters = below_quarters_bound(b.real);
    }
    if (b.quarters && level.paid_quarters) {
        b.real += level.paid;
        b.quarters = below_quarters_bound(b.real);
        return true;
    }
    b.quarters = false;
    return round2_double(b.real + level.paid, b.real);
}

// interrupt::pause, false with the exception set.
bool pause_now() {
    try {
        interrupt::pause();
        return true;
    } catch (const PythonError&) {
        return false;
    }
}

}  // namespace

// A cleared watcher moves the generation on, and the cache goes at the first
// spin. Checked once a session: at every spin the check would cost about 5 ns,
// half the engine's own cost per spin; a watcher that the wheel clears is
// noticed when that session ends (see watcher_intact).
namespace {
void check_watcher(Plan& p, PyObject* globals) noexcept {
    // not again when the caller checked it for this session (Plan::watcher_checked)
    if (!std::exchange(p.watcher_checked, false) && p.cache.wheel) {
        static_cast<void>(watcher_intact(globals));
    }
}
}  // namespace

Session play(PyObject* module, PyObject* globals, EngineState* st, Plan& p) {
    Session s;
    Balance balance{p.start.i, p.start.d, p.start.is_int,
                    !p.start.is_int && in_quarters(p.start.d)};
    const double target_d = as_double(p.target);
    int loses = 0;
    check_watcher(p, globals);
    // The process's tick count, kept in a register over the session.
    interrupt::Countdown countdown;
    unsigned& spins_to_pause = countdown.left;
    for (;;) {
        if (--spins_to_pause == 0) {
            spins_to_pause = interrupt::ticks_between_pauses;
            p.cache.drop();  // the pause may run Python code
            if (!pause_now()) {
                return s;
            }
        }
        if (loses == p.built && !extend(p)) {
            break;  // resume
        }
        const Level& level = p.level[loses];
        const Step step = take_stake(balance, level, p, target_d, s.yes);
        if (step == Step::over) {
            s.outcome = Outcome::answered;
            return s;
        }
        if (step == Step::resume) {
            break;
        }
        if (step == Step::error) {
            return s;
        }
        Ref result = spin(module, globals, st, p.cache);
        if (!result) {
            return s;
        }
        if (!PyLong_CheckExact(result.get()) && !PyFloat_CheckExact(result.get())) {
            p.cache.drop();  // the membership test may run Python code
        }
        const int won = in_dozens(result.get());
        if (won < 0 || !settle(balance, level, won, loses)) {
            return s;
        }
    }
    s.outcome = Outcome::resume;
    s.balance = balance.is_int ? from_int(balance.whole) : from_double(balance.real);
    s.loses = loses;
    return s;
}

}  // namespace sorvane::fast
