// The live session: set-up, the betting loop and the end-of-session report.
//
// Every host operation is looked up on the module's `Rotamat` (or on the
// chart object) at the moment of the call; pauses go through `time.sleep` and
// the clock through `time.time`, so a host can run a session on a virtual
// clock by replacing the module's `time`.
#include <cstddef>
#include <initializer_list>

#include "../common/args.hpp"
#include "../common/namespace.hpp"
#include "../common/rounding.hpp"
#include "engine.hpp"

#ifndef SORVANE_REPORT_SENDER
#error "SORVANE_REPORT_SENDER (the sender address of session reports) is set by the build"
#endif

namespace sorvane {

namespace {

Ref new_int(long value) { return Ref::steal(PyLong_FromLong(value)); }
Ref new_float(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

// `if a <op> b:` in Python: the rich comparison, then the truth of its result
// (no identity shortcut, unlike PyObject_RichCompareBool).
int holds(PyObject* a, PyObject* b, int op) {
    // The result is 1, 0 or -1 with a Python exception set. Since -1 counts as true in C++,
    // callers test for a negative value before they use the answer as a condition.
    Ref answer = Ref::steal(PyObject_RichCompare(a, b, op));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// `if value:`
int truth(const Ref& value) { return value ? PyObject_IsTrue(value.get()) : -1; }

// op(a, b), or nothing when an operand is missing. An operand that runs Python code
// must not be computed after a failure: guard it with the failed one (`x ? ... : Ref()`).
Ref binary(PyObject* (*op)(PyObject*, PyObject*), const Ref& a, const Ref& b) {
    // An empty operand means that an earlier step failed and left its exception set, so op is not
    // called and that exception travels on. C++ computes both arguments before this test, which is
    // why callers guard the second one themselves.
    if (!a || !b) {
        return {};
    }
    return Ref::steal(op(a.get(), b.get()));
}

// `base ** exponent` for an integer exponent: an exact integer power.
Ref power(long base, PyObject* exponent) {
    // Py_None stands for the missing modulus of the three-argument power. Python integers do not
    // overflow, so a long losing run still gives an exact power.
    Ref b = new_int(base);
    return b ? Ref::steal(PyNumber_Power(b.get(), exponent, Py_None)) : Ref();
}

// callable(*positional, name=value)
Ref call_with_keyword(PyObject* callable, std::initializer_list<PyObject*> positional,
                      PyObject* name, PyObject* value) {
    // Slot 0 of the stack stays free because PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee
    // overwrite the slot before the first argument for the duration of the call. The positional
    // arguments start at slot 1 and the keyword's value follows the last of them, while n counts
    // the positional ones alone. Callers must pass no more than 16; the longest call here passes
    // 11.
    constexpr std::size_t max_args = 16;
    PyObject* stack[max_args + 2];
    std::size_t n = 0;
    for (PyObject* arg : positional) {
        stack[1 + n++] = arg;
    }
    stack[1 + n] = value;
    Ref kwnames = Ref::steal(PyTuple_Pack(1, name));
    if (!kwnames) {
        return {};
    }
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames.get()));
}

// `a, b = value` with the interpreter's own errors.
bool unpack_two(PyObject* value, Ref& a, Ref& b) {
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        // The message is replaced only when the type really has no way to iterate. A TypeError
        // raised inside an object's own __iter__ is left as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
        }
        return false;
    }
    Ref* targets[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        *targets[i] = Ref::steal(PyIter_Next(iterator.get()));
        // PyIter_Next returns null both at the end and on an error, and the pending exception
        // tells them apart. At the end, i is the number of items already received: a one-item
        // value fails with i = 1 and reports "got 1".
        if (!*targets[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            }
            return false;
        }
    }
    // A third item is requested just to prove that there is none. Null is the good case here,
    // unless the iterator raised, which the final return checks.
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

// [item]
Ref list_of(PyObject* item) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list || PyList_Append(list.get(), item) < 0) {
        return {};
    }
    return list;
}

// list(range(first, last + 1, step))
Ref number_list(long first, long last, long step) {
    Ref list = Ref::steal(PyList_New(0));
    // Testing the list in the loop condition covers a failed allocation: the loop is skipped and
    // the empty Ref is returned as the error. The last value is included when the step lands on
    // it.
    for (long n = first; list && n <= last; n += step) {
        Ref item = new_int(n);
        if (!item || PyList_Append(list.get(), item.get()) < 0) {
            return {};
        }
    }
    return list;
}

// The order is a contract: the Session constructor reads its array by these positions, and
// Sorvane_Strategy checks index 3 as the base unit. Moving a name means changing both.
const char* const parameter_names[] = {
    "casino",   "table",  "currency", "base_unit", "initial_balance", "goal",
    "max_loss", "number", "to_addr",  "version",   "liveStats",
};

// One session's state, held as Python objects so that sums and comparisons follow Python's own
// rules for whatever number types the caller passed. Steps report failure as false, -1, nullptr or
// an empty Ref with the exception pending, and each caller must stop at once and hand it up. The
// balance is kept by arithmetic from the stakes and wins; it is not read back from the table.
class Session {
public:
    // The array must be in the order of parameter_names. The members set up here are the raw
    // parameters; the rounded balance, the options and the counters are made later by set_up.
    Session(PyObject* module, PyObject* const (&p)[11])
        : module_(module),
          st_(engine_state(module)),
          casino_(Ref::borrow(p[0])),
          table_(Ref::borrow(p[1])),
          currency_(Ref::borrow(p[2])),
          base_unit_(Ref::borrow(p[3])),
          initial_balance_(Ref::borrow(p[4])),
          goal_(Ref::borrow(p[5])),
          max_loss_(Ref::borrow(p[6])),
          number_(Ref::borrow(p[7])),
          to_addr_(Ref::borrow(p[8])),
          version_(Ref::borrow(p[9])),
          live_stats_(Ref::borrow(p[10])) {}

    // The chain stops at the first failure, so an exception in the betting loop skips finish: no
    // record is saved and no report is sent for that session.
    bool play() { return set_up() && betting_loop() && finish(); }

private:
    // ---- host access -----------------------------------------------------

    // Rotamat.<operation>(*args), both names looked up now.
    Ref host(PyObject* operation, std::initializer_list<PyObject*> args) {
        return call_global_attr(module_, st_->Rotamat, operation, args);
    }

    // live_graph.<operation>(*args); a chart that was never made is an unbound
    // local, as in Python, should `liveStats` change its truth on the way.
    Ref chart(PyObject* operation, std::initializer_list<PyObject*> args) {
        if (!live_graph_) {
            PyErr_SetString(PyExc_UnboundLocalError,
                            "cannot access local variable 'live_graph' where it is not "
                            "associated with a value");
            return {};
        }
        Ref method = get_attr(live_graph_.get(), operation);
        return method ? call(method.get(), args) : Ref();
    }

    // Despite its name, this also reaches the module's own functions, such as read_data_from_file
    // and process_data, besides open, int, len and range.
    Ref builtin(PyObject* name, std::initializer_list<PyObject*> args) {
        Ref function = load_global(module_, name);
        return function ? call(function.get(), args) : Ref();
    }

    // time.sleep(seconds)
    bool pause(const Ref& seconds) {
        // An empty Ref, from a number that could not be created, counts as a failed pause and
        // time.sleep is not called.
        return seconds && call_global_attr(module_, st_->time, st_->sleep, {seconds.get()});
    }

    // time.time()
    Ref clock() { return call_global_attr(module_, st_->time, st_->time, {}); }

    // ---- stakes ----------------------------------------------------------

    // round(base_unit * (2 * 3 ** loses), 2)
    Ref next_stake() {
        // This is the stake for both positions together, two shares of base_unit * 3 ** loses.
        // With a base unit of 0.1 and two losses it is 0.1 * (2 * 9), rounded to 1.8; with no
        // losses it is 0.2.
        Ref power_of_3 = power(3, loses_.get());
        Ref factor = power_of_3 ? binary(PyNumber_Multiply, new_int(2), power_of_3) : Ref();
        Ref stake = binary(PyNumber_Multiply, base_unit_, factor);
        return stake ? round2(stake.get()) : Ref();
    }

    // base_unit * 3 ** exponent
    Ref position_stake(PyObject* exponent) {
        // One position's share, left unrounded. The loop condition and the final outcome compare
        // it with the table's limit, and keep_playing also uses it with loses + 1 as its reserve.
        return binary(PyNumber_Multiply, base_unit_, power(3, exponent));
    }

    // ---- set-up ----------------------------------------------------------

    // The options from the per-user settings file, which is emptied once read
    // and then waited on until the host writes it again.
    bool options_from_settings_file() {
        Ref os = load_global(module_, st_->os);
        if (!os) {
            return false;
        }
        // user_data_path = os.path.join(os.environ.get("APPDATA"), "Kelvora_Roulette")
        Ref environment = get_attr(os.get(), st_->environ_name);
        Ref getter = environment ? get_attr(environment.get(), st_->get) : Ref();
        Ref appdata = getter ? call(getter.get(), {st_->appdata}) : Ref();
        if (!appdata) {
            return false;
        }
        Ref os_path = get_attr(os.get(), st_->path);
        Ref join = os_path ? get_attr(os_path.get(), st_->join) : Ref();
        Ref user_data_path = join ? call(join.get(), {appdata.get(), st_->user_folder}) : Ref();
        if (!user_data_path) {
            return false;
        }
        // os.makedirs(user_data_path, exist_ok=True)
        Ref makedirs = get_attr(os.get(), st_->makedirs);
        if (!makedirs ||
            !call_with_keyword(makedirs.get(), {user_data_path.get()}, st_->exist_ok, Py_True)) {
            return false;
        }
        // file_path = os.path.join(user_data_path, "form_data.txt")
        os_path = get_attr(os.get(), st_->path);
        join = os_path ? get_attr(os_path.get(), st_->join) : Ref();
        Ref file_path = join ? call(join.get(), {user_data_path.get(), st_->settings_file}) : Ref();
        if (!file_path) {
            return false;
        }

        // The read has to come before the open with mode "w" below, which empties the file.
        // Swapping the two would lose the options.
        Ref data = builtin(st_->read_data_from_file, {file_path.get()});
        if (!data) {
            return false;
        }
        // open(file_path, "w").close(): the options just read are consumed.
        Ref file = builtin(st_->open, {file_path.get(), st_->mode_w});
        Ref close = file ? get_attr(file.get(), st_->close) : Ref();
        if (!close || !call(close.get(), {})) {
            return false;
        }
        // while data == None: time.sleep(0.1); data = read_data_from_file(file_path)
        for (;;) {
            // The test is Python's == rather than identity, so an object with its own __eq__
            // decides for itself. If the first read gave something other than None, the loop ends
            // without a pause; otherwise it polls with no time limit.
            int waiting = holds(data.get(), Py_None, Py_EQ);
            if (waiting < 0) {
                return false;
            }
            if (!waiting) {
                break;
            }
            if (!pause(new_float(0.1))) {
                return false;
            }
            data = builtin(st_->read_data_from_file, {file_path.get()});
            if (!data) {
                return false;
            }
        }

        // option = process_data(data)[0]; first = int(process_data(data)[1]); ...
        Ref items[3];
        // process_data is called anew for each of the three items, on the same data. Item 0, the
        // option, is kept as it came; items 1 and 2 go through int, so they can later equal the
        // position numbers 1 to 3.
        for (long k = 0; k < 3; ++k) {
            Ref triple = builtin(st_->process_data, {data.get()});
            Ref index = new_int(k);
            Ref item = binary(PyObject_GetItem, triple, index);
            if (!item) {
                return false;
            }
            items[k] = k == 0 ? item : builtin(st_->builtin_int, {item.get()});
            if (!items[k]) {
                return false;
            }
        }
        number_ = Ref::steal(PyList_New(3));
        if (!number_) {
            return false;
        }
        // PyList_SET_ITEM takes over the reference, hence the release. All three items exist
        // before the list is created, so the list is never left with an empty slot. It replaces
        // number_, and set_up then reads it exactly like a list given by the caller.
        for (Py_ssize_t k = 0; k < 3; ++k) {
            PyList_SET_ITEM(number_.get(), k, items[k].release());
        }
        return true;
    }

    // while Rotamat.is_light(casino, table): mute once, tell the message once,
    // then keep polling, 0.1 s apart (no pause right after the message).
    bool wait_for_light() {
        bool mute_called = false;
        bool message_told = false;
        for (;;) {
            // If the first answer is already false, neither the mute nor the message happens.
            // Otherwise the first pass does both and asks again straight away, and the later
            // passes just pause and ask.
            int light = truth(host(st_->is_light, {casino_.get(), table_.get()}));
            if (light < 0) {
                return false;
            }
            if (!light) {
                return true;
            }
            if (!mute_called) {
                if (!host(st_->mute, {casino_.get(), table_.get()})) {
                    return false;
                }
                mute_called = true;
            }
            if (!message_told) {
                if (!host(st_->speak_message, {}) || !pause(new_int(7)) ||
                    !host(st_->speak_message, {})) {
                    return false;
                }
                message_told = true;
            } else if (!pause(new_float(0.1))) {
                return false;
            }
        }
    }

    bool set_up() {
        Ref zero = new_int(0);
        // Python equality decides, so 0.0 and False select the settings file as well, while a list
        // of options compares unequal to 0 and is used directly.
        int from_file = zero ? holds(number_.get(), zero.get(), Py_EQ) : -1;
        if (from_file < 0 || (from_file && !options_from_settings_file())) {
            return false;
        }
        // option, first, second = number[0], number[1], number[2]
        Ref* options[3] = {&option_, &first_, &second_};
        // Options passed by the caller are taken as they are, without the int conversion of the
        // settings file. The strings "1" or "2" would therefore never match a position in won.
        for (long k = 0; k < 3; ++k) {
            *options[k] = binary(PyObject_GetItem, number_, new_int(k));
            if (!*options[k]) {
                return false;
            }
        }
        // The clock starts after any wait for the settings file but before wait_for_light, so the
        // reported duration includes the wait for the light and leaves out the wait for the file.
        start_ = clock();
        if (!start_) {
            return false;
        }
        // Dozen k+1 is 12k+1 to 12k+12; column k+1 is k+1, k+4, ..., k+34.
        for (long k = 0; k < 3; ++k) {
            // For k = 1 the dozen is 13 to 24 and the column is 2, 5, ..., 35. The number 0 is in
            // none of the six lists, so a spin that gives 0 always counts as a loss.
            dozens_[k] = number_list(1 + 12 * k, 12 + 12 * k, 1);
            columns_[k] = number_list(1 + k, 34 + k, 3);
            if (!dozens_[k] || !columns_[k]) {
                return false;
            }
        }
        // Only the running balance is rounded. initial_balance_ stays as passed, and the floor,
        // the target and the report are all taken from that raw value.
        balance_ = round2(initial_balance_.get());
        if (!balance_) {
            return false;
        }
        Ref max_bets = host(st_->max_bets, {casino_.get(), table_.get()});
        max_dozen_ = binary(PyObject_GetItem, max_bets, new_int(5));
        if (!max_dozen_) {
            return false;
        }
        loses_ = new_int(0);
        // Counting starts at 1 because record_point plots spin - 1, which puts the first recorded
        // point at x = 0.
        spin_ = new_int(1);
        spins_ = Ref::steal(PyList_New(0));
        balances_ = Ref::steal(PyList_New(0));
        if (!loses_ || !spin_ || !spins_ || !balances_ || !wait_for_light()) {
            return false;
        }

        // A value of 0 means no chart and is a success; a negative one means that the truth test
        // itself raised. Returning live == 0 covers both cases, and the same pattern appears
        // wherever a step is optional.
        int live = truth(live_stats_);
        if (live <= 0) {
            return live == 0;
        }
        live_graph_ = call_global_attr(
            module_, st_->Live_Graph, st_->LiveGraph,
            {st_->chart_title, st_->strategy_name, st_->icon_path, initial_balance_.get()});
        if (!live_graph_) {
            return false;
        }
        // A first point (0, initial_balance) with stake 0, on lists of its own.
        Ref zero_point = new_int(0);
        Ref xs = zero_point ? list_of(zero_point.get()) : Ref();
        Ref ys = list_of(initial_balance_.get());
        if (!xs || !ys) {
            return false;
        }
        return chart(st_->update_graph,
                     {st_->strategy_name, xs.get(), ys.get(), zero_point.get()}) &&
               chart(st_->keep_alive, {});
    }

    // ---- betting loop ----------------------------------------------------

    // balance >= (initial_balance - max_loss) + base_unit * 3 ** (loses + 1)
    //   and balance < initial_balance + goal and base_unit * 3 ** loses <= max_dozen
    int keep_playing() {
        // Traced with a start of 100, a maximum loss of 50, a goal of 20 and a base unit of 1
        // after two losses: the floor is 50, the reserve 27 and the bound 77, while the next stake
        // is 18. A balance of 77 would thus still be 59 after that bet. The balance must also be
        // below 120, and the share of 9 within the table's limit.
        Ref floor = binary(PyNumber_Subtract, initial_balance_, max_loss_);
        Ref next_loses = floor ? binary(PyNumber_Add, loses_, new_int(1)) : Ref();
        Ref reserve = next_loses ? position_stake(next_loses.get()) : Ref();
        Ref needed = binary(PyNumber_Add, floor, reserve);
        if (!needed) {
            return -1;
        }
        // An answer of 0 or -1 is returned before the next operand is computed. This keeps
        // Python's short-circuit order, so a goal that cannot be added raises only if the floor
        // test passed.
        int ok = holds(balance_.get(), needed.get(), Py_GE);
        if (ok <= 0) {
            return ok;
        }
        Ref target = binary(PyNumber_Add, initial_balance_, goal_);
        if (!target) {
            return -1;
        }
        ok = holds(balance_.get(), target.get(), Py_LT);
        if (ok <= 0) {
            return ok;
        }
        Ref per_position = position_stake(loses_.get());
        return per_position ? holds(per_position.get(), max_dozen_.get(), Py_LE) : -1;
    }

    // spins.append(spin - 1); balances.append(balance); and on the chart.
    bool record_point() {
        // x depends on spin_, which only settle raises. The two lists grow together, one entry
        // each per call, so equal indexes belong to the same point.
        Ref x = binary(PyNumber_Subtract, spin_, new_int(1));
        if (!x || PyList_Append(spins_.get(), x.get()) < 0 ||
            PyList_Append(balances_.get(), balance_.get()) < 0) {
            return false;
        }
        int live = truth(live_stats_);
        if (live <= 0) {
            return live == 0;
        }
        // The stake is worked out here just for the chart. The chart receives the session's own
        // lists, not copies, so a change it made to them would show up in the lists saved by
        // finish.
        Ref stake = next_stake();
        return stake &&
               chart(st_->update_graph,
                     {st_->strategy_name, spins_.get(), balances_.get(), stake.get()}) &&
               chart(st_->keep_alive, {});
    }

    // for _ in range(count): body()
    template <class Body>
    bool repeat(PyObject* count, Body body) {
        // The count goes through Python's range: zero or a negative count runs the body no times,
        // and a count that is not an integer raises. The body returns false to stop with its
        // exception pending.
        Ref counter = builtin(st_->range, {count});
        Ref iterator = counter ? Ref::steal(PyObject_GetIter(counter.get())) : Ref();
        if (!iterator) {
            return false;
        }
        for (;;) {
            Ref index = Ref::steal(PyIter_Next(iterator.get()));
            if (!index) {
                return !PyErr_Occurred();
            }
            if (!body(index.get())) {
                return false;
            }
        }
    }

    // One chip on each chosen position, 0.01 s after each click.
    bool click_round() {
        // Any option other than the dozens value means columns. settle makes the same test to
        // choose its lists, so the two must change together or bets would be judged against the
        // wrong numbers.
        int dozens = holds(option_.get(), st_->sorvane_dozens, Py_EQ);
        if (dozens < 0) {
            return false;
        }
        PyObject* click = dozens ? st_->click_on_twelve : st_->click_on_column;
        return host(click, {casino_.get(), table_.get(), first_.get()}) && pause(new_float(0.01)) &&
               host(click, {casino_.get(), table_.get(), second_.get()}) && pause(new_float(0.01));
    }

    // The balance passed on is the one before the current bet, because betting_block subtracts the
    // stake only after the placement is finished.
    bool select_chip(PyObject* chip) {
        return static_cast<bool>(host(st_->click_at_base_unit,
                                      {casino_.get(), table_.get(), currency_.get(), chip,
                                       balance_.get(), initial_balance_.get(), version_.get()}));
    }

    // The host's chip combination: for base_unit_1, count in unit_counts_dict.items().
    bool place_by_chip_combination() {
        // find_best_combination is asked for the amount of one position, unlike
        // optimize_bet_placement, which gets the whole stake and the number of positions. A stake
        // of 1.8 is asked for as 0.9, and click_round then puts each chip on both positions.
        Ref half = binary(PyNumber_TrueDivide, bet_amount_, new_int(2));
        Ref per_position = half ? round2(half.get()) : Ref();
        if (!per_position) {
            return false;
        }
        Ref unit_counts_dict = host(
            st_->find_best_combination,
            {casino_.get(), table_.get(), currency_.get(), per_position.get(), version_.get()});
        Ref items_of = unit_counts_dict ? get_attr(unit_counts_dict.get(), st_->items) : Ref();
        Ref items = items_of ? call(items_of.get(), {}) : Ref();
        Ref iterator = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
        if (!iterator) {
            return false;
        }
        for (;;) {
            Ref entry = Ref::steal(PyIter_Next(iterator.get()));
            if (!entry) {
                return !PyErr_Occurred();
            }
            Ref base_unit_1;
            Ref count;
            // The chip is selected once per entry, before its clicks, and is selected even when
            // the count is 0.
            if (!unpack_two(entry.get(), base_unit_1, count) || !select_chip(base_unit_1.get()) ||
                !repeat(count.get(), [this](PyObject*) { return click_round(); })) {
                return false;
            }
        }
    }

    // bets, doubles = Rotamat.optimize_bet_placement(...), carried out step by step.
    bool place_optimized(PyObject* amount) {
        Ref positions = new_int(2);
        Ref plan = host(st_->optimize_bet_placement, {casino_.get(), table_.get(), currency_.get(),
                                                      positions.get(), amount, version_.get()});
        Ref bets;
        Ref doubles;
        if (!plan || !unpack_two(plan.get(), bets, doubles)) {
            return false;
        }
        // The length of bets sets the number of steps. An entry of doubles beyond that length is
        // not used, and a doubles list that is too short raises when its missing index is read.
        Ref size = builtin(st_->len, {bets.get()});
        if (!size) {
            return false;
        }
        Ref zero = new_int(0);
        return repeat(size.get(), [&](PyObject* i) {
            Ref chip = Ref::steal(PyObject_GetItem(bets.get(), i));
            // A chip of 0 means that nothing is placed in this step, yet its doubles are still
            // looked at. With bets [5, 0] and doubles [2, 1], step 0 places 5 on both positions
            // and presses double twice, and step 1 only presses it once.
            int placed = chip ? holds(chip.get(), zero.get(), Py_NE) : -1;
            if (placed < 0) {
                return false;
            }
            if (placed) {
                chip = Ref::steal(PyObject_GetItem(bets.get(), i));
                if (!chip || !select_chip(chip.get()) || !click_round()) {
                    return false;
                }
            }
            Ref presses = Ref::steal(PyObject_GetItem(doubles.get(), i));
            int pressed = presses ? holds(presses.get(), zero.get(), Py_NE) : -1;
            if (pressed < 0) {
                return false;
            }
            if (!pressed) {
                return true;
            }
            presses = Ref::steal(PyObject_GetItem(doubles.get(), i));
            return presses && repeat(presses.get(), [this](PyObject*) { return press_double(); });
        });
    }

    // The double control, then 0.5 s on "Stake_us" and 0.2 s elsewhere.
    bool press_double() {
        if (!host(st_->click_at_double,
                  {casino_.get(), table_.get(), initial_balance_.get(), version_.get()})) {
            return false;
        }
        int stake_us = holds(casino_.get(), st_->stake_us, Py_EQ);
        return stake_us >= 0 && pause(new_float(stake_us ? 0.5 : 0.2));
    }

    // Steps 2 to 8 of a pass: point, stake, placement, debit.
    bool betting_block() {
        // The point is recorded before the stake is taken off, so the chart and the saved lists
        // show the balance as it stood ahead of each bet.
        if (!record_point()) {
            return false;
        }
        bet_amount_ = next_stake();
        Ref amount = bet_amount_ ? round2(bet_amount_.get()) : Ref();
        Ref positions = new_int(2);
        Ref plan = amount ? host(st_->optimize_bet_placement,
                                 {casino_.get(), table_.get(), currency_.get(), positions.get(),
                                  amount.get(), version_.get()})
                          : Ref();
        int old_way = plan ? holds(plan.get(), st_->old_way, Py_EQ) : -1;
        if (old_way < 0) {
            return false;
        }
        if (old_way) {
            if (!place_by_chip_combination()) {
                return false;
            }
        } else {
            // The first answer is not reused: the plan is asked for again.
            amount = round2(bet_amount_.get());
            if (!amount || !place_optimized(amount.get())) {
                return false;
            }
        }
        // The debit comes last, so a placement that raises leaves the balance untouched. If the
        // subtraction or the rounding fails, balance_ becomes empty and the return value reports
        // it.
        Ref debited = binary(PyNumber_Subtract, balance_, bet_amount_);
        balance_ = debited ? round2(debited.get()) : Ref();
        return static_cast<bool>(balance_);
    }

    // result in List_k and (first == k or second == k), for k = 1, 2, 3.
    int won(const Ref (&lists)[3]) {
        // The number is first found in a list, then that list's position is compared with both
        // choices. For 14 among the dozens, the position is 2, so first or second must equal 2. A
        // nonzero comparison is returned at once, whether it is a win or an error; if neither
        // choice matches, the search goes on and ends at 0.
        for (long k = 0; k < 3; ++k) {
            int member = PySequence_Contains(lists[k].get(), result_.get());
            if (member <= 0) {
                if (member < 0) {
                    return -1;
                }
                continue;
            }
            Ref position = new_int(k + 1);
            if (!position) {
                return -1;
            }
            for (const Ref* choice : {&first_, &second_}) {
                int chosen = holds(choice->get(), position.get(), Py_EQ);
                if (chosen != 0) {
                    return chosen;
                }
            }
        }
        return 0;
    }

    // The spin is counted before its result is requested. A loss changes only loses_, since the
    // stake was already debited when it was placed; a win adds the payout and resets the run.
    bool settle() {
        spin_ = binary(PyNumber_Add, spin_, new_int(1));
        if (!spin_) {
            return false;
        }
        Ref one = new_int(1);
        result_ = host(st_->result_check, {casino_.get(), table_.get(), one.get()});
        if (!result_) {
            return false;
        }
        int dozens = holds(option_.get(), st_->sorvane_dozens, Py_EQ);
        int win = dozens < 0 ? -1 : won(dozens ? dozens_ : columns_);
        if (win < 0) {
            return false;
        }
        if (!win) {
            loses_ = binary(PyNumber_Add, loses_, new_int(1));
            return static_cast<bool>(loses_);
        }
        // A win settled before the session's first bet has no stake to credit.
        if (bet_amount_) {
            // balance = round(balance + 3 * bet_amount / 2, 2)
            Ref tripled = binary(PyNumber_Multiply, new_int(3), bet_amount_);
            Ref credit = tripled ? binary(PyNumber_TrueDivide, tripled, new_int(2)) : Ref();
            Ref credited = binary(PyNumber_Add, balance_, credit);
            balance_ = credited ? round2(credited.get()) : Ref();
            if (!balance_) {
                return false;
            }
        }
        loses_ = new_int(0);
        return static_cast<bool>(loses_);
    }

    // A pass bets if the table is open, waits a second whether it bet or not, and settles only if
    // betting is then reported closed and, on the next question, open again. In any other state it
    // ends successfully and the loop starts a new pass, which asks the host everything afresh.
    bool one_pass() {
        int can_bet = truth(host(st_->can_I_bet, {casino_.get(), table_.get()}));
        if (can_bet < 0 || (can_bet && !betting_block()) || !pause(new_int(1))) {
            return false;
        }
        int closed = truth(host(st_->bet_time_closed, {casino_.get(), table_.get()}));
        if (closed <= 0) {
            return closed == 0;
        }
        int reopened = truth(host(st_->can_I_bet, {casino_.get(), table_.get()}));
        if (reopened <= 0) {
            return reopened == 0;
        }
        return settle();
    }

    // The stop conditions are checked before each pass, including after passes that neither bet
    // nor settled. There is no limit on passes, so the session lasts until a condition fails or
    // something raises.
    bool betting_loop() {
        for (;;) {
            int go_on = keep_playing();
            if (go_on <= 0) {
                return go_on == 0;
            }
            if (!one_pass()) {
                return false;
            }
        }
    }

    // ---- end of session --------------------------------------------------

    // "Won", "Lost", "Table Limit" or "Tied" (borrowed), nullptr on error.
    PyObject* outcome() {
        // The order of the tests decides the label: reaching the goal wins over the rest, then a
        // loss, then the table limit, and "Tied" is what remains.
        Ref target = binary(PyNumber_Add, initial_balance_, goal_);
        int reached = target ? holds(balance_.get(), target.get(), Py_GE) : -1;
        if (reached != 0) {
            return reached < 0 ? nullptr : st_->won;
        }
        // balance < (initial_balance - max_loss) + round(base_unit * (2 * 3 ** loses), 2)
        //   and balance != initial_balance
        Ref floor = binary(PyNumber_Subtract, initial_balance_, max_loss_);
        // This bound adds the next stake, two shares, where keep_playing reserves three, so a
        // session stopped by the floor test is not necessarily "Lost". With a start of 100, a
        // maximum loss of 20, a base unit of 1 and two losses, the balance is 92 and the bound 80
        // + 18 = 98, which gives "Lost".
        Ref bound = floor ? binary(PyNumber_Add, floor, next_stake()) : Ref();
        int lost = bound ? holds(balance_.get(), bound.get(), Py_LT) : -1;
        // A balance equal to the start is not a loss, even below the bound. With a start of 100, a
        // maximum loss of 1 and a base unit of 1, no bet is made: 100 is below 99 + 2 but
        // unchanged, so the tests go on to the table limit.
        if (lost > 0) {
            lost = holds(balance_.get(), initial_balance_.get(), Py_NE);
        }
        if (lost != 0) {
            return lost < 0 ? nullptr : st_->lost;
        }
        Ref per_position = position_stake(loses_.get());
        int over = per_position ? holds(per_position.get(), max_dozen_.get(), Py_GT) : -1;
        if (over != 0) {
            return over < 0 ? nullptr : st_->table_limit;
        }
        return st_->tied;
    }

    // Adds the closing point first, so that the saved lists end with the final balance, then
    // saves, mails and finally runs the chart. A failure at any step skips those after it, but
    // what was already saved stays saved.
    bool finish() {
        if (!record_point()) {
            return false;
        }
        PyObject* result = outcome();
        if (result == nullptr) {
            return false;
        }
        // total_time = Rotamat.format_time(int(time.time() - start))
        Ref end = clock();
        Ref elapsed = binary(PyNumber_Subtract, end, start_);
        // int drops the fraction, so 75.9 seconds are reported as 75.
        Ref seconds = elapsed ? builtin(st_->builtin_int, {elapsed.get()}) : Ref();
        Ref total_time = seconds ? host(st_->format_time, {seconds.get()}) : Ref();
        if (!total_time) {
            return false;
        }
        // formatted_date = datetime.now().date().strftime("%d/%m/%Y")
        Ref now = call_global_attr(module_, st_->datetime, st_->now, {});
        Ref date_of = now ? get_attr(now.get(), st_->date) : Ref();
        Ref current_date = date_of ? call(date_of.get(), {}) : Ref();
        Ref strftime = current_date ? get_attr(current_date.get(), st_->strftime) : Ref();
        Ref formatted_date = strftime ? call(strftime.get(), {st_->date_format}) : Ref();
        if (!formatted_date) {
            return false;
        }

        // Both lists go through the same operation with nothing to label them, so the order of the
        // calls, x values first and balances second, is the only thing that tells them apart.
        if (!host(st_->save_balance, {spins_.get()}) ||
            !host(st_->save_balance, {balances_.get()})) {
            return false;
        }
        // The fields carry no names, so their order is the layout of the saved row. The check
        // inside the loop also catches a list that could not be created.
        Ref record = Ref::steal(PyList_New(0));
        for (PyObject* field :
             {formatted_date.get(), casino_.get(), st_->strategy_name, base_unit_.get(),
              initial_balance_.get(), goal_.get(), balance_.get(), result, total_time.get()}) {
            if (!record || PyList_Append(record.get(), field) < 0) {
                return false;
            }
        }
        if (!host(st_->save_data, {record.get()})) {
            return false;
        }

        Ref sender = Ref::steal(PyUnicode_FromString(SORVANE_REPORT_SENDER));
        // The method is fetched by hand because host passes positional arguments only, and the
        // sender has to go in as a keyword.
        Ref rotamat = sender ? load_global(module_, st_->Rotamat) : Ref();
        Ref send_email = rotamat ? get_attr(rotamat.get(), st_->send_email) : Ref();
        if (!send_email ||
            !call_with_keyword(send_email.get(),
                               {casino_.get(), table_.get(), to_addr_.get(), result,
                                currency_.get(), base_unit_.get(), initial_balance_.get(),
                                balance_.get(), goal_.get(), total_time.get(), st_->strategy_name},
                               st_->from_addr, sender.get())) {
            return false;
        }

        // The setting is tested again here rather than remembered. If it has turned true since
        // set_up, chart raises the unbound-variable error instead of using a missing object.
        int live = truth(live_stats_);
        if (live <= 0) {
            return live == 0;
        }
        return static_cast<bool>(chart(st_->run, {}));
    }

    // Plain pointers: a Session lives on the stack of one Sorvane_Strategy call and must not
    // outlive the module passed to it.
    PyObject* module_;
    EngineState* st_;
    Ref casino_, table_, currency_, base_unit_, initial_balance_, goal_, max_loss_, number_,
        to_addr_, version_, live_stats_;
    Ref option_, first_, second_;
    Ref start_;
    Ref dozens_[3], columns_[3];
    // loses_ and spin_ are Python integers that are replaced, not changed in place. balance_ is
    // rounded again after each debit and credit, which keeps float residue from building up over a
    // long session.
    Ref balance_, max_dozen_, loses_, spin_, spins_, balances_;
    Ref live_graph_;  // only when liveStats is true
    Ref bet_amount_;  // unset until the first bet
    Ref result_;      // the winning number of the spin last settled
};

}  // namespace

PyObject* Sorvane_Strategy(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* bound[11];
    if (!bind_arguments("Sorvane_Strategy", parameter_names, args, kwargs, bound)) {
        return nullptr;
    }
    // A stake of 0 (or less) never moves the balance: such a session would bet at the
    // table for ever. Refused before the settings file or the host is touched.
    Ref zero = Ref::steal(PyLong_FromLong(0));
    // The comparison is written as "greater than" so that a NaN, which compares false, is refused
    // along with zero and negative values. A type that cannot be compared with an integer raises
    // its own error.
    int positive = zero ? PyObject_RichCompareBool(bound[3], zero.get(), Py_GT) : -1;
    if (positive < 0) {
        return nullptr;
    }
    if (!positive) {
        PyErr_SetString(PyExc_ValueError, "base_unit must be greater than 0");
        return nullptr;
    }
    // The outcome is not returned: the caller gets None, and the result leaves only through the
    // host's save and mail operations. Leaving the function by either return destroys the Session
    // and the references it holds.
    Session session(module, bound);
    if (!session.play()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace sorvane
