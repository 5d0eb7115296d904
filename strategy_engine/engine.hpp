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
    X(msg_probability, "Please wait while calculating the probability ...") \
    X(msg_optimal, "Please wait while calculating the optimal base unit ...")

struct EngineState {
#define SORVANE_MEMBER(member, text) PyObject* member;
    SORVANE_STRINGS(SORVANE_MEMBER)
#undef SORVANE_MEMBER
    PyObject* zero_float;  // 0.0
};

EngineState* engine_state(PyObject* module);

// Module functions (self is the module).
PyObject* read_data_from_file(PyObject* module, PyObject* file_path);
PyObject* process_data(PyObject* module, PyObject* data);
PyObject* Sorvane_Simulator(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* Sorvane_Percentage(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* Sorvane_Optimal_Base_Unit(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace sorvane
