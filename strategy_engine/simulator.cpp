// The offline simulator, the success percentage estimate and the base-unit search.
#include <utility>

#include "../common/args.hpp"
#include "../common/namespace.hpp"
#include "../common/rounding.hpp"
#include "engine.hpp"
#include "fast_path.hpp"

namespace sorvane {

using namespace legacy;  // until this file is written with runtime.hpp

namespace {

constexpr long sessions_per_estimate = 10000;

Ref new_int(long value) { return Ref::steal(PyLong_FromLong(value)); }

// list(range(first, last + 1))
Ref number_list(long first, long last) {
    Ref list = Ref::steal(PyList_New(0));
    for (long n = first; list && n <= last; ++n) {
        Ref item = new_int(n);
        if (!item || PyList_Append(list.get(), item.get()) < 0) {
            return {};
        }
    }
    return list;
}

// -1 on error, else the truth of `a op b`.
int compare(PyObject* a, PyObject* b, int op) { return PyObject_RichCompareBool(a, b, op); }

// base_unit * (2 * 3 ** loses)
Ref stake(PyObject* base_unit, PyObject* loses) {
    Ref two = new_int(2);
    Ref three = new_int(3);
    Ref power = Ref::steal(PyNumber_Power(three.get(), loses, Py_None));
    if (!power) {
        return {};
    }
    Ref factor = Ref::steal(PyNumber_Multiply(two.get(), power.get()));
    if (!factor) {
        return {};
    }
    return Ref::steal(PyNumber_Multiply(base_unit, factor.get()));
}

struct SimulatorArgs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
};

// The session on the generic path, through the number protocol, from step 3
// with the given `balance` and `loses`; returns the interned "yes" or "no"
// (borrowed).
PyObject* play_generic(PyObject* module, const SimulatorArgs& a, Ref balance, Ref loses) {
    EngineState* st = engine_state(module);
    Ref first_twelve = number_list(1, 12);
    Ref third_twelve = first_twelve ? number_list(25, 36) : Ref();
    if (!third_twelve) {
        return nullptr;
    }
    Ref one = new_int(1);
    Ref three = new_int(3);
    Ref two = new_int(2);

    for (;;) {
        // balance >= (initial_balance - max_loss) + base_unit * (2 * 3 ** loses)
        Ref floor = Ref::steal(PyNumber_Subtract(a.initial_balance, a.max_loss));
        if (!floor) {
            return nullptr;
        }
        Ref coming = stake(a.base_unit, loses.get());
        if (!coming) {
            return nullptr;
        }
        Ref needed = Ref::steal(PyNumber_Add(floor.get(), coming.get()));
        if (!needed) {
            return nullptr;
        }
        int covered = compare(balance.get(), needed.get(), Py_GE);
        if (covered < 0) {
            return nullptr;
        }
        if (!covered) {
            break;
        }
        // balance < initial_balance + goal
        Ref target = Ref::steal(PyNumber_Add(a.initial_balance, a.goal));
        if (!target) {
            return nullptr;
        }
        int short_of_goal = compare(balance.get(), target.get(), Py_LT);
        if (short_of_goal < 0) {
            return nullptr;
        }
        if (!short_of_goal) {
            break;
        }

        Ref bet_amount = stake(a.base_unit, loses.get());
        if (!bet_amount) {
            return nullptr;
        }
        Ref debited = Ref::steal(PyNumber_Subtract(balance.get(), bet_amount.get()));
        if (!debited) {
            return nullptr;
        }
        balance = round2(debited.get());
        if (!balance) {
            return nullptr;
        }
        Ref result = call_global_attr(module, st->Percentages, st->spin_wheel, {});
        if (!result) {
            return nullptr;
        }
        int won = PySequence_Contains(first_twelve.get(), result.get());
        if (won == 0) {
            won = PySequence_Contains(third_twelve.get(), result.get());
        }
        if (won < 0) {
            return nullptr;
        }
        if (won) {
            // balance = round(balance + 3 * bet_amount / 2, 2); loses = 0
            Ref tripled = Ref::steal(PyNumber_Multiply(three.get(), bet_amount.get()));
            Ref paid = tripled ? Ref::steal(PyNumber_TrueDivide(tripled.get(), two.get())) : Ref();
            Ref credited = paid ? Ref::steal(PyNumber_Add(balance.get(), paid.get())) : Ref();
            if (!credited) {
                return nullptr;
            }
            balance = round2(credited.get());
            if (!balance) {
                return nullptr;
            }
            loses = new_int(0);
        } else {
            loses = Ref::steal(PyNumber_Add(loses.get(), one.get()));
            if (!loses) {
                return nullptr;
            }
        }
    }

    Ref target = Ref::steal(PyNumber_Add(a.initial_balance, a.goal));
    if (!target) {
        return nullptr;
    }
    int reached = compare(balance.get(), target.get(), Py_GE);
    if (reached < 0) {
        return nullptr;
    }
    return reached ? st->yes : st->no;
}

// One simulated session; returns the interned "yes" or "no" (borrowed).
// `plan` holds the parameters read for the fast path (fast::prepare).
PyObject* simulate(PyObject* module, PyObject* globals, const SimulatorArgs& a, fast::Plan& plan) {
    if (plan.usable) {
        if (!plan.positive) {
            PyErr_SetString(PyExc_ValueError, "base_unit must be greater than 0");
            return nullptr;
        }
        EngineState* st = engine_state(module);
        fast::Session session = fast::play(module, globals, st, plan);
        if (session.outcome == fast::Outcome::answered) {
            return session.yes ? st->yes : st->no;
        }
        plan.cache.drop();  // as the generic path, which holds no wheel between spins
        if (session.outcome == fast::Outcome::error) {
            return nullptr;
        }
        Ref balance = fast::to_object(session.balance);
        Ref loses = balance ? new_int(session.loses) : Ref();
        if (!loses) {
            return nullptr;
        }
        return play_generic(module, a, std::move(balance), std::move(loses));
    }
    Ref zero = new_int(0);
    int positive = compare(a.base_unit, zero.get(), Py_GT);
    if (positive < 0) {
        return nullptr;
    }
    if (!positive) {
        PyErr_SetString(PyExc_ValueError, "base_unit must be greater than 0");
        return nullptr;
    }
    Ref balance = round2(a.initial_balance);
    if (!balance) {
        return nullptr;
    }
    return play_generic(module, a, std::move(balance), new_int(0));
}

PyObject* simulate(PyObject* module, const SimulatorArgs& a) {
    fast::Plan plan;
    if (!fast::prepare(plan, a.base_unit, a.initial_balance, a.goal, a.max_loss)) {
        return nullptr;
    }
    return simulate(module, PyModule_GetDict(module), a, plan);
}

// Whether `simulator` is this module's own Sorvane_Simulator function object,
// which the estimate may then run without building an argument tuple: calling
// it does exactly `Sorvane_Simulator(module, (the four arguments,), NULL)`
// inside the runtime's recursion guard.
bool is_own_simulator(const PyObject* module, PyObject* simulator) {
    return PyCFunction_CheckExact(simulator) &&
           reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(simulator)) ==
               reinterpret_cast<void (*)()>(&Sorvane_Simulator) &&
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
    bool enter() {
        if (!held_) {
            if (Py_EnterRecursiveCall(" while calling a Python object")) {
                return false;
            }
            held_ = true;
        }
        return true;
    }
    void leave() {
        if (held_) {
            Py_LeaveRecursiveCall();
            held_ = false;
        }
    }

private:
    bool held_ = false;
};

// Steps 2 to 4 of the estimate: 10000 sessions through the module's
// Sorvane_Simulator, looked up at each call; round(successes * 100 / 10000, 2).
//
// While the name still finds the module's own function, a session runs
// directly (is_own_simulator). The look-up is cached under the namespace
// watcher (fast::watch_for_cache) when the name was found in the module's
// namespace itself; nothing is held, the function being the namespace's.
Ref estimate(PyObject* module, const SimulatorArgs& a) {
    EngineState* st = engine_state(module);
    PyObject* globals = PyModule_GetDict(module);
    long successes = 0;
    fast::Plan plan;  // read at the first direct session; the parameters do not change
    bool planned = false;
    unsigned long long own_at = 0;  // generation at which the name found the own function
    RecursionGuard guard;
    for (long repetition = 0; repetition < sessions_per_estimate; ++repetition) {
        Ref simulator;
        if (own_at != fast::namespace_generation) {
            own_at = 0;
            simulator = load_global(module, st->Sorvane_Simulator);
            if (!simulator) {
                return {};
            }
            if (is_own_simulator(module, simulator.get()) && fast::watch_for_cache(globals) &&
                PyDict_GetItemWithError(globals, st->Sorvane_Simulator) == simulator.get()) {
                own_at = fast::namespace_generation;
            }
        }
        if (own_at != 0 || is_own_simulator(module, simulator.get())) {
            if (!planned) {
                if (!fast::prepare(plan, a.base_unit, a.initial_balance, a.goal, a.max_loss)) {
                    return {};
                }
                planned = true;
            }
            if (!guard.enter()) {
                return {};
            }
            PyObject* answer = simulate(module, globals, a, plan);
            if (answer == nullptr) {
                return {};
            }
            successes += answer == st->yes ? 1 : 0;
            continue;
        }
        guard.leave();
        plan.cache.drop();  // a replaced simulator is Python code of its own
        Ref answer = call(simulator.get(), {a.base_unit, a.initial_balance, a.goal, a.max_loss});
        if (!answer) {
            return {};
        }
        int yes = compare(answer.get(), st->yes, Py_EQ);
        if (yes < 0) {
            return {};
        }
        successes += yes;
    }
    guard.leave();
    plan.cache.drop();
    // Both operands are exact doubles, so this is the runtime's int true division.
    Ref share = Ref::steal(PyFloat_FromDouble(static_cast<double>(successes * 100) /
                                              static_cast<double>(sessions_per_estimate)));
    if (!share) {
        return {};
    }
    return round2(share.get());
}

}  // namespace

PyObject* Sorvane_Simulator(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"base_unit", "initial_balance", "goal", "max_loss"};
    PyObject* bound[4];
    Ref kept;  // holds the arguments taken from the keywords
    if (!bind_arguments("Sorvane_Simulator", names, args, kwargs, bound, kept)) {
        return nullptr;
    }
    PyObject* answer = simulate(module, {bound[0], bound[1], bound[2], bound[3]});
    return Ref::borrow(answer).release();
}

PyObject* Sorvane_Percentage(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"base_unit", "initial_balance", "goal", "max_loss"};
    PyObject* bound[4];
    Ref kept;  // holds the arguments taken from the keywords
    if (!bind_arguments("Sorvane_Percentage", names, args, kwargs, bound, kept)) {
        return nullptr;
    }
    if (!print_line(module, engine_state(module)->msg_probability)) {
        return nullptr;
    }
    return estimate(module, {bound[0], bound[1], bound[2], bound[3]}).release();
}

// base_units = Rotamat.get_base_units(casino, table, currency)
// percentages = [estimate(b) if 0 < b <= goal, initial_balance, max_loss else 0.0 ...]
// best = max(percentages); return (base_units[percentages.index(best)], best)
PyObject* Sorvane_Optimal_Base_Unit(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"casino",          "table", "currency",
                                        "initial_balance", "goal",  "max_loss"};
    PyObject* bound[6];
    Ref kept;  // holds the arguments taken from the keywords
    if (!bind_arguments("Sorvane_Optimal_Base_Unit", names, args, kwargs, bound, kept)) {
        return nullptr;
    }
    PyObject* initial_balance = bound[3];
    PyObject* goal = bound[4];
    PyObject* max_loss = bound[5];
    EngineState* st = engine_state(module);
    if (!print_line(module, st->msg_optimal)) {
        return nullptr;
    }
    Ref percentages = Ref::steal(PyList_New(0));
    if (!percentages) {
        return nullptr;
    }
    Ref base_units =
        call_global_attr(module, st->Rotamat, st->get_base_units, {bound[0], bound[1], bound[2]});
    if (!base_units) {
        return nullptr;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(base_units.get()));
    if (!iterator) {
        return nullptr;
    }
    Ref zero = new_int(0);
    for (;;) {
        Ref base_unit = Ref::steal(PyIter_Next(iterator.get()));
        if (!base_unit) {
            if (PyErr_Occurred()) {
                return nullptr;
            }
            break;
        }
        int eligible = 1;
        for (PyObject* bound_value : {goal, initial_balance, max_loss}) {
            eligible = compare(base_unit.get(), bound_value, Py_LE);
            if (eligible <= 0) {
                break;
            }
        }
        if (eligible > 0) {
            // Not greater than 0: a session would never end.
            eligible = compare(base_unit.get(), zero.get(), Py_GT);
        }
        if (eligible < 0) {
            return nullptr;
        }
        Ref percentage = eligible
                             ? estimate(module, {base_unit.get(), initial_balance, goal, max_loss})
                             : Ref::borrow(st->zero_float);
        if (!percentage || PyList_Append(percentages.get(), percentage.get()) < 0) {
            return nullptr;
        }
    }
    Ref max = load_global(module, st->max);
    Ref best = max ? call(max.get(), {percentages.get()}) : Ref();
    if (!best) {
        return nullptr;
    }
    Ref index_of = get_attr(percentages.get(), st->index);
    Ref index = index_of ? call(index_of.get(), {best.get()}) : Ref();
    if (!index) {
        return nullptr;
    }
    Ref chosen = Ref::steal(PyObject_GetItem(base_units.get(), index.get()));
    if (!chosen) {
        return nullptr;
    }
    return PyTuple_Pack(2, chosen.get(), best.get());
}

}  // namespace sorvane
