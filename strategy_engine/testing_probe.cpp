// Module `_sorvane_probe`: test support, not shipped. It lends the tests the
// native round2 of common/, which Sorvane uses on its fast path but does not
// expose, so that it can be held against the runtime's round(x, 2); and it
// gives the benchmark its floor (a C loop of bare wheel calls) and its
// instruction counts under callgrind.
#include "rounding.hpp"

// The callgrind client requests are header-only: special no-op instruction
// sequences that only valgrind acts on. Where the header is missing (or on a
// compiler it does not support), the requests do nothing.
#if defined(__has_include) && !defined(_MSC_VER)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define SORVANE_HAVE_CALLGRIND 1
#endif
#endif

namespace {

// round2(x: float) -> float, by round2_exact where it applies, else the runtime.
sorvane::Ref round2_of(PyObject* /*module*/, PyObject* x) {
    if (!PyFloat_CheckExact(x)) {
        PyErr_SetString(PyExc_TypeError, "round2 takes a float");
        throw sorvane::PythonError();
    }
    return sorvane::new_float(sorvane::round2_double(PyFloat_AS_DOUBLE(x)));
}

// round2_exact(x: float) -> float | None: None where the native rounding does not apply.
PyObject* probe_round2_exact(PyObject* /*module*/, PyObject* x) noexcept {
    if (!PyFloat_CheckExact(x)) {
        PyErr_SetString(PyExc_TypeError, "round2_exact takes a float");
        return nullptr;
    }
    double rounded = 0.0;
    if (!sorvane::round2_exact(PyFloat_AS_DOUBLE(x), rounded)) {
        Py_RETURN_NONE;
    }
    return PyFloat_FromDouble(rounded);
}

// call_no_args(wheel, n): calls wheel() n times from C, the way the engine's
// fast path calls the wheel (PyObject_CallNoArgs), dropping each result; the
// floor that the benchmark holds the estimate against.
PyObject* probe_call_no_args(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "call_no_args takes a callable and a count");
        return nullptr;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(args[1]);
    if (n == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    PyObject* wheel = args[0];
    for (Py_ssize_t i = 0; i < n; ++i) {
        sorvane::Ref result = sorvane::Ref::steal(PyObject_CallNoArgs(wheel));
        if (!result) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// on_callgrind() -> bool: whether the process runs under valgrind's callgrind
// with the client requests compiled in.
PyObject* probe_on_callgrind(PyObject* /*module*/, PyObject* /*unused*/) {
#ifdef SORVANE_HAVE_CALLGRIND
    return PyBool_FromLong(RUNNING_ON_VALGRIND ? 1 : 0);
#else
    Py_RETURN_FALSE;
#endif
}

// count_instructions(label: str, function, *args): function(*args), with
// callgrind's instrumentation on only for the call: counters zeroed right
// before it, dumped under `label` right after it. Outside callgrind, just
// the call.
PyObject* probe_count_instructions(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 2 || !PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError,
                        "count_instructions takes a label, a callable and its "
                        "arguments");
        return nullptr;
    }
    const char* label = PyUnicode_AsUTF8(args[0]);
    if (label == nullptr) {
        return nullptr;
    }
#ifdef SORVANE_HAVE_CALLGRIND
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
#endif
    PyObject* result =
        PyObject_Vectorcall(args[1], args + 2, static_cast<size_t>(nargs - 2), nullptr);
#ifdef SORVANE_HAVE_CALLGRIND
    CALLGRIND_DUMP_STATS_AT(label);
    CALLGRIND_STOP_INSTRUMENTATION;
#endif
    return result;
}

PyMethodDef probe_functions[] = {
    {"round2", sorvane::boundary<round2_of>, METH_O, nullptr},
    {"round2_exact", probe_round2_exact, METH_O, nullptr},
    {"call_no_args",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_call_no_args)), METH_FASTCALL,
     nullptr},
    {"on_callgrind", probe_on_callgrind, METH_NOARGS, nullptr},
    {"count_instructions",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_count_instructions)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_sorvane_probe",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = probe_functions,
    .m_slots = probe_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__sorvane_probe(void) { return PyModuleDef_Init(&probe_module); }
