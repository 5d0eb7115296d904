#include "rounding.hpp"

namespace sorvane {

namespace {

// The builtin round, fetched once from the builtins module of the interpreter
// and kept until that interpreter ends (forget_builtin_round). Process-wide:
// round2 is reached with no module at hand, from inside the fast path's
// arithmetic and from the test probe.
PyObject* kept_round = nullptr;

PyObject* builtin_round() {
    if (kept_round == nullptr) {
        // sys.modules["builtins"]: an import would ask the calling frame's globals
        // for __builtins__, which code with globals of its own may lack.
        Ref name = require(Ref::steal(PyUnicode_FromString("builtins")));
        Ref builtins = Ref::steal(PyImport_GetModule(name.get()));
        if (!builtins) {
            if (PyErr_Occurred() != nullptr) {
                throw PythonError();
            }
            builtins = require(Ref::steal(PyImport_ImportModule("builtins")));
        }
        kept_round = require(Ref::steal(PyObject_GetAttrString(builtins.get(), "round"))).release();
    }
    return kept_round;
}

// round(x, 2) through the runtime's round.
Ref runtime_round2(PyObject* x) {
    PyObject* round = builtin_round();
    // small ints are immortal and shared by every interpreter
    static PyObject* two = PyLong_FromLong(2);
    PyObject* stack[3] = {nullptr, x, two};
    return require(Ref::steal(
        PyObject_Vectorcall(round, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

}  // namespace

void forget_builtin_round() noexcept { Py_CLEAR(kept_round); }

Ref round2(Borrowed x) {
    PyObject* value = x.get();
    if (PyLong_CheckExact(value)) {
        return Ref::borrow(value);
    }
    double rounded = 0.0;
    if (PyFloat_CheckExact(value) && round2_exact(PyFloat_AS_DOUBLE(value), rounded)) {
        return new_float(rounded);
    }
    return runtime_round2(value);
}

double round2_runtime(double x) {
    Ref value = new_float(x);
    Ref rounded = runtime_round2(value.get());
    return PyFloat_AsDouble(rounded.get());  // round of a float is a float
}

}  // namespace sorvane
