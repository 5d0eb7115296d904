// Shared declarations of the Sorvane strategy module.
#pragma once

#include "../common/pyref.hpp"

namespace sorvane {

// Interned texts that the module looks up or hands out. X(member, text).
#define SORVANE_STRINGS(X)                                                  \
    X(Rotamat, "Rotamat")                                                   \
    X(Live_Graph, "Live_Graph")                                             \
    X(time, "time")                                                         \
    X(datetime, "datetime")                                                 \
    X(Percentages, "Percentages")                                           \
    X(os, "os")                                                             \
    X(json, "json")                                                         \
    X(path, "path")                                                         \
    X(getsize, "getsize")                                                   \
    X(open, "open")                                                         \
    X(load, "load")                                                         \
    X(close, "close")                                                       \
    X(get, "get")                                                           \
    X(max, "max")                                                           \
    X(index, "index")                                                       \
    X(spin_wheel, "spin_wheel")                                             \
    X(get_base_units, "get_base_units")                                     \
    X(Sorvane_Simulator, "Sorvane_Simulator")                               \
    X(read_data_from_file, "read_data_from_file")                           \
    X(process_data, "process_data")                                         \
    X(mode_r, "r")                                                          \
    X(yes, "yes")                                                           \
    X(no, "no")                                                             \
    X(sorvane_dozens, "Sorvane Dozens")                                     \
    X(key_option, "option_menu_sorvane")                                    \
    X(key_first_dozen, "first_dozen_bet_sorvane")                           \
    X(key_second_dozen, "second_dozen_bet_sorvane")                         \
    X(key_first_column, "first_column_bet_sorvane")                         \
    X(key_second_column, "second_column_bet_sorvane")                       \
    X(max_bets, "max_bets")                                                 \
    X(is_light, "is_light")                                                 \
    X(mute, "mute")                                                         \
    X(speak_message, "speak_message")                                       \
    X(can_I_bet, "can_I_bet")                                               \
    X(optimize_bet_placement, "optimize_bet_placement")                     \
    X(find_best_combination, "find_best_combination")                       \
    X(click_at_base_unit, "click_at_base_unit")                             \
    X(click_on_twelve, "click_on_twelve")                                   \
    X(click_on_column, "click_on_column")                                   \
    X(click_at_double, "click_at_double")                                   \
    X(bet_time_closed, "bet_time_closed")                                   \
    X(result_check, "result_check")                                         \
    X(format_time, "format_time")                                           \
    X(save_balance, "save_balance")                                         \
    X(save_data, "save_data")                                               \
    X(send_email, "send_email")                                             \
    X(from_addr, "from_addr")                                               \
    X(LiveGraph, "LiveGraph")                                               \
    X(update_graph, "update_graph")                                         \
    X(keep_alive, "keep_alive")                                             \
    X(run, "run")                                                           \
    X(sleep, "sleep")                                                       \
    X(now, "now")                                                           \
    X(date, "date")                                                         \
    X(strftime, "strftime")                                                 \
    X(environ_name, "environ")                                              \
    X(join, "join")                                                         \
    X(makedirs, "makedirs")                                                 \
    X(exist_ok, "exist_ok")                                                 \
    X(items, "items")                                                       \
    X(builtin_int, "int")                                                   \
    X(range, "range")                                                       \
    X(len, "len")                                                           \
    X(appdata, "APPDATA")                                                   \
    X(user_folder, "Kelvora_Roulette")                                      \
    X(settings_file, "form_data.txt")                                       \
    X(mode_w, "w")                                                          \
    X(old_way, "Old way")                                                   \
    X(stake_us, "Stake_us")                                                 \
    X(strategy_name, "Sorvane")                                             \
    X(chart_title, "Live Stats")                                            \
    X(icon_path, "assets/Rotamat_logo.ico")                                 \
    X(date_format, "%d/%m/%Y")                                              \
    X(won, "Won")                                                           \
    X(lost, "Lost")                                                         \
    X(table_limit, "Table Limit")                                           \
    X(tied, "Tied")                                                         \
    X(msg_probability, "Please wait while calculating the probability ...") \
    X(msg_optimal, "Please wait while calculating the optimal base unit ...")

struct EngineState {
#define SORVANE_MEMBER(member, text) PyObject* member;
    SORVANE_STRINGS(SORVANE_MEMBER)
#undef SORVANE_MEMBER
    PyObject* zero_float;  // 0.0
    PyObject* breaker;     // the pauses' empty function (interrupt::pause), or null
    // The work done so far, for a progress display (the private _progress): the spins the
    // simulator has played (spin_count.hpp: counted at the pauses and as a session ends)
    // and the sessions the estimates have started.
    unsigned long long spins;
    unsigned long long sessions;
};

// The pointer is borrowed: it points into memory the module owns, so callers release nothing and
// must not use it once the module is gone. It is null for a module whose state is not allocated,
// which is why engine_traverse and engine_clear test it. engine_exec needs no test, as the state
// exists before the exec slot runs.
EngineState* engine_state(PyObject* module);

// raise ValueError("base_unit must be greater than 0"), as a PythonError.
[[noreturn]] void raise_base_unit_not_positive();

// Module functions (self is the module), written with common/runtime.hpp: they
// throw PythonError, and the module's table holds each one's boundary<>.
Ref read_data_from_file(PyObject* module, PyObject* file_path);
// METH_O in the table means the interpreter passes the single positional argument directly, as a
// borrowed reference, and rejects keywords or another argument count with a TypeError before this
// is entered.
Ref process_data(PyObject* module, PyObject* data);
// kwargs is null, not an empty dict, when the caller gives no keywords. The table casts this
// three-parameter form to PyCFunction, and only METH_VARARGS | METH_KEYWORDS tells the interpreter
// to pass the third argument, so signature and flags have to change together.
Ref Sorvane_Strategy(PyObject* module, PyObject* args, PyObject* kwargs);
// The Python-visible name is the string in the table, and SORVANE_STRINGS holds the same text once
// more, so a rename has to reach both.
Ref Sorvane_Simulator(PyObject* module, PyObject* args, PyObject* kwargs);
// engine_exec adds the functions after its imports, so an import that fails ends the start-up
// before any of them is bound in the module.
Ref Sorvane_Percentage(PyObject* module, PyObject* args, PyObject* kwargs);
// A further function needs a declaration here and a row in engine_functions ahead of the all-null
// row, where PyModule_AddFunctions stops reading.
Ref Sorvane_Optimal_Base_Unit(PyObject* module, PyObject* args, PyObject* kwargs);

// Private: (spins, sessions) played so far in this process; runs no Python code.
Ref progress(PyObject* module, PyObject* unused);

}  // namespace sorvane
