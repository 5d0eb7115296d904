#include "rounding.hpp"

namespace sorvane {

namespace {

// The builtin round, fetched once from the builtins module of the interpreter.
PyObject* builtin_round() {
    static PyObject* round = nullptr;
    if (round == nullptr) {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins) {
            return nullptr;
        }
        // Kept for the life of the process.
        round = Ref::steal(PyObject_GetAttrString(builtins.get(), "round")).release();
    }
    return round;
}

}  // namespace

Ref round2(PyObject* x) {
    PyObject* round = builtin_round();
    if (round == nullptr) {
        return {};
    }
    static PyObject* two = PyLong_FromLong(2);  // small ints are immortal
    PyObject* stack[3] = {nullptr, x, two};
    return Ref::steal(
        PyObject_Vectorcall(round, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool round2_runtime(double x, double& out) {
    Ref value = Ref::steal(PyFloat_FromDouble(x));
    Ref rounded = value ? round2(value.get()) : Ref();
    if (!rounded) {
        return false;
    }
    out = PyFloat_AsDouble(rounded.get());  // round of a float is a float
    return true;
}

}  // namespace sorvane
