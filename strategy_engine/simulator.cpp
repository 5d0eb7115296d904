// The offline simulator, the success percentage estimate and the base-unit search.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>

#include "../common/args.hpp"
#include "../common/runtime.hpp"
#include "engine.hpp"
#include "fast_path.hpp"
#include "interrupt.hpp"
#include "rounding.hpp"
#include "spin_count.hpp"
#include "stack_charge.hpp"

namespace sorvane {

namespace {

constexpr long sessions_per_estimate = 10000;

// base_unit * (2 * 3 ** loses)
Ref stake(PyObject* base_unit, const Ref& loses) {
    Ref two = new_int(2);
    Ref three = new_int(3);
    Ref power_of_3 = power(three, loses);
    Ref factor = multiply(two, power_of_3);
    return multiply(base_unit, factor);
}

struct SimulatorArgs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
};

// The generic path's state between spins, and the two dozens it bets on.
struct GenericSession {
    const SimulatorArgs& a;
    Ref balance;
    Ref loses;
    Ref first_twelve = number_list(1, 12);
    Ref third_twelve = number_list(25, 36);

    // balance >= (initial_balance - max_loss) + base_unit * (2 * 3 ** loses)
    //   and balance < initial_balance + goal
    [[nodiscard]] bool goes_on() const {
        Ref floor = subtract(a.initial_balance, a.max_loss);
        Ref coming = stake(a.base_unit, loses);
        Ref needed = add(floor, coming);
        if (!compare(balance, needed, Py_GE)) {
            return false;
        }
        Ref target = add(a.initial_balance, a.goal);
        return compare(balance, target, Py_LT);
    }

    // result in First_twelve or result in Third_twelve
    [[nodiscard]] bool wins(const Ref& result) const {
        return contains(first_twelve, result) || contains(third_twelve, result);
    }

    // One spin: bet, spin, settle.
    void spin(PyObject* module, EngineState* st) {
        // bet_amount = base_unit * (2 * 3 ** loses)
        // balance = round(balance - bet_amount, 2)
        Ref bet_amount = stake(a.base_unit, loses);
        Ref debited = subtract(balance, bet_amount);
        balance = round2(debited);
        // result = Percentages.spin_wheel()
        Ref result = call_global_attr(module, st->Percentages, st->spin_wheel, {});
        if (wins(result)) {
            // balance = round(balance + 3 * bet_amount / 2, 2); loses = 0
            Ref three = new_int(3);
            Ref two = new_int(2);
            Ref tripled = multiply(three, bet_amount);
            Ref paid = true_divide(tripled, two);
            Ref credited = add(balance, paid);
            balance = round2(credited);
            loses = new_int(0);
        } else {
            // loses += 1
            Ref one = new_int(1);
            loses = add(loses, one);
        }
    }
};

// The session on the generic path, through the number protocol, from step 3
// with the given `balance` and `loses`; returns the interned "yes" or "no"
// (borrowed).
PyObject* play_generic(PyObject* module, const SimulatorArgs& a, Ref balance, Ref loses) {
    EngineState* st = engine_state(module);
    GenericSession session{a, std::move(balance), std::move(loses)};
    SpinCount spins(*st);
    for (;;) {
        spins.pass();
        if (interrupt::due()) {
            spins.at_pause();
            interrupt::pause(st->breaker);
        }
        if (!session.goes_on()) {
            break;
        }
        session.spin(module, st);
    }
    // return "yes" if balance >= initial_balance + goal else "no"
    Ref target = add(a.initial_balance, a.goal);
    return compare(session.balance, target, Py_GE) ? st->yes : st->no;
}

// One simulated session on the generic path from its start.
PyObject* simulate_generic(PyObject* module, const SimulatorArgs& a) {
    // if base_unit <= 0: raise ValueError (a session would never end)
    Ref zero = new_int(0);
    if (!compare(a.base_unit, zero, Py_GT)) {
        raise_base_unit_not_positive();
    }
    // balance = round(initial_balance, 2); loses = 0
    Ref balance = round2(a.initial_balance);
    return play_generic(module, a, std::move(balance), new_int(0));
}

// One simulated session; returns the interned "yes" or "no" (borrowed).
// `plan` holds the parameters read for the fast path (fast::prepare).
PyObject* simulate(PyObject* module, PyObject* globals, const SimulatorArgs& a, fast::Plan& plan) {
    if (!plan.usable) {
        return simulate_generic(module, a);
    }
    if (!plan.positive) {
        raise_base_unit_not_positive();
    }
    EngineState& st = *engine_state(module);
    const fast::Stop stop = fast::play(module, globals, st, plan);
    if (stop.answered) {
        return stop.yes ? st.yes : st.no;
    }
    // the generic path, which holds no wheel between spins
    return plan.lookups.python([&] {
        Ref balance = fast::to_object(stop.balance);
        Ref loses = new_int(stop.loses);
        return play_generic(module, a, std::move(balance), std::move(loses));
    });
}

PyObject* simulate(PyObject* module, const SimulatorArgs& a) {
    const StackCharge charge;
    // Off the C stack: a wheel may call back in, and each level would hold one more plan.
    const auto plan = std::make_unique<fast::Plan>();
    fast::prepare(*plan, a.base_unit, a.initial_balance, a.goal, a.max_loss);
    return simulate(module, PyModule_GetDict(module), a, *plan);
}

// Whether `simulator` is this module's own Sorvane_Simulator function object,
// which the estimate may then run without building an argument tuple: calling
// it does exactly `Sorvane_Simulator(module, (the four arguments,), NULL)`
// inside the runtime's recursion guard.
bool is_own_simulator(const PyObject* module, PyObject* simulator) {
    return PyCFunction_CheckExact(simulator) &&
           reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(simulator)) ==
               reinterpret_cast<void (*)()>(boundary<Sorvane_Simulator>) &&
           PyCFunction_GET_SELF(simulator) == module &&
           PyCFunction_GET_FLAGS(simulator) == (METH_VARARGS | METH_KEYWORDS);
}

// The recursion guard of a call through a function object
// (_PyObject_MakeTpCall), held over a run of direct sessions: between them
// the estimate runs no Python code, so the depth that a wheel call sees is
// that of a call one by one.
class RecursionGuard {
public:
    RecursionGuard() = default;
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() { leave(); }
    void enter() {
        if (!held_) {
            if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {
                throw PythonError();
            }
            held_ = true;
        }
    }
    void leave() noexcept {
        if (held_) {
            Py_LeaveRecursiveCall();
            held_ = false;
        }
    }

private:
    bool held_ = false;
};

// The sessions of one estimate, each through the module's Sorvane_Simulator,
// looked up at each call.
//
// While the name still finds the module's own function, a session runs
// directly (is_own_simulator). The look-up is kept under the namespace
// watcher when the name is found in the module's namespace itself.
class EstimateSessions {
public:
    EstimateSessions(PyObject* module, const SimulatorArgs& a)
        : module_(module), globals_(PyModule_GetDict(module)), st_(*engine_state(module)), a_(a) {}

    // Counts a session's start and pauses when one is due.
    void pause_if_due() {
        ++st_.sessions;
        if (interrupt::due(interrupt::session_ticks)) {
            lookups().python([this] { interrupt::pause(st_.breaker); });
        }
    }

    // One session: whether it met the goal (its answer == "yes").
    bool session() {
        // One check of the watcher a session covers every kept look-up.
        lookups().begin_session(globals_);
        if (lookups().simulator_passes(globals_, st_, [this](PyObject* found) {
                return is_own_simulator(module_, found);
            })) {
            return direct_session();
        }
        PyObject* kept = lookups().simulator(globals_, st_);
        Ref simulator =
            kept != nullptr ? Ref::borrow(kept) : load_global(module_, st_.Sorvane_Simulator);
        if (is_own_simulator(module_, simulator.get())) {
            return direct_session();
        }
        guard_.leave();
        // a replaced simulator is Python code of its own
        // Sorvane_Simulator(base_unit, initial_balance, goal, max_loss) == "yes"
        Ref answer = lookups().python([&] {
            return call(simulator, {a_.base_unit, a_.initial_balance, a_.goal, a_.max_loss});
        });
        return compare_as_container(answer, st_.yes, Py_EQ);
    }

private:
    CachedLookups& lookups() noexcept { return plan_->lookups; }

    bool direct_session() {
        if (!planned_) {
            // read at the first direct session; the parameters do not change
            fast::prepare(*plan_, a_.base_unit, a_.initial_balance, a_.goal, a_.max_loss);
            planned_ = true;
        }
        guard_.enter();
        return simulate(module_, globals_, a_, *plan_) == st_.yes;
    }

    PyObject* module_;
    PyObject* globals_;
    EngineState& st_;
    const SimulatorArgs& a_;
    const StackCharge charge_;
    // Off the C stack: a wheel may call back in, and each level would hold one more plan.
    // After the last session it goes with every look-up it kept, after the guard.
    const std::unique_ptr<fast::Plan> plan_ = std::make_unique<fast::Plan>();
    bool planned_ = false;
    RecursionGuard guard_;
};

// Steps 2 to 4 of the estimate: 10000 sessions through the module's
// Sorvane_Simulator; round(successes * 100 / 10000, 2).
Ref estimate(PyObject* module, const SimulatorArgs& a) {
    EstimateSessions sessions(module, a);
    long successes = 0;
    for (long repetition = 0; repetition < sessions_per_estimate; ++repetition) {
        sessions.pause_if_due();
        successes += sessions.session() ? 1 : 0;
    }
    // Both operands are exact doubles, so this is the runtime's int true division.
    Ref share = new_float(static_cast<double>(successes * 100) /
                          static_cast<double>(sessions_per_estimate));
    return round2(share);
}

// 0 < base_unit <= goal, initial_balance, max_loss: a candidate of the search.
// (Not greater than 0: a session would never end.)
bool eligible(PyObject* base_unit, const SimulatorArgs& bounds) {
    // In this order, up to the first that fails, as `and` goes.
    const std::initializer_list<PyObject*> limits = {bounds.goal, bounds.initial_balance,
                                                     bounds.max_loss};
    if (!std::all_of(limits.begin(), limits.end(),
                     [&](PyObject* limit) { return compare(base_unit, limit, Py_LE); })) {
        return false;
    }
    Ref zero = new_int(0);
    return compare(base_unit, zero, Py_GT);
}

}  // namespace

// (spins, sessions) so far: whole at each pause and at the end of each session, where
// another thread can read them.
Ref progress(PyObject* module, PyObject* /*unused*/) {
    const EngineState& st = *engine_state(module);
    Ref spun = require(Ref::steal(PyLong_FromUnsignedLongLong(st.spins)));
    Ref played = require(Ref::steal(PyLong_FromUnsignedLongLong(st.sessions)));
    return require(Ref::steal(PyTuple_Pack(2, spun.get(), played.get())));
}

void raise_base_unit_not_positive() {
    PyErr_SetString(PyExc_ValueError, "base_unit must be greater than 0");
    throw PythonError();
}

Ref Sorvane_Simulator(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"base_unit", "initial_balance", "goal", "max_loss"};
    const auto bound = bind_arguments("Sorvane_Simulator", names, args, kwargs);
    return Ref::borrow(simulate(module, {bound[0], bound[1], bound[2], bound[3]}));
}

Ref Sorvane_Percentage(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"base_unit", "initial_balance", "goal", "max_loss"};
    const auto bound = bind_arguments("Sorvane_Percentage", names, args, kwargs);
    print_line(module, engine_state(module)->msg_probability);
    return estimate(module, {bound[0], bound[1], bound[2], bound[3]});
}

// base_units = Rotamat.get_base_units(casino, table, currency)
// percentages = [estimate(b) if 0 < b <= goal, initial_balance, max_loss else 0.0 ...]
// best = max(percentages); return (base_units[percentages.index(best)], best)
Ref Sorvane_Optimal_Base_Unit(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"casino",          "table", "currency",
                                        "initial_balance", "goal",  "max_loss"};
    const auto bound = bind_arguments("Sorvane_Optimal_Base_Unit", names, args, kwargs);
    PyObject* initial_balance = bound[3];
    PyObject* goal = bound[4];
    PyObject* max_loss = bound[5];
    EngineState* st = engine_state(module);
    print_line(module, st->msg_optimal);
    Ref percentages = new_list({});
    Ref base_units =
        call_global_attr(module, st->Rotamat, st->get_base_units, {bound[0], bound[1], bound[2]});
    for_each(base_units, [&](const Ref& base_unit) {
        const SimulatorArgs candidate{base_unit.get(), initial_balance, goal, max_loss};
        Ref percentage = eligible(base_unit.get(), candidate) ? estimate(module, candidate)
                                                              : Ref::borrow(st->zero_float);
        append(percentages, percentage);
    });
    Ref best = call_global(module, st->max, {percentages});
    Ref index = call_method(percentages, st->index, {best});
    Ref chosen = get_item(base_units, index);
    return require(Ref::steal(PyTuple_Pack(2, chosen.get(), best.get())));
}

}  // namespace sorvane
