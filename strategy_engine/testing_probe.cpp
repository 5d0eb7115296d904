// Module `_sorvane_probe`: test support, not shipped. It lends the tests the
// native round2 of common/, which Sorvane uses on its fast path but does not
// expose, so that it can be held against the runtime's round(x, 2).
#include "../common/rounding.hpp"

namespace {

// round2(x: float) -> float, by round2_exact where it applies, else the runtime.
PyObject* probe_round2(PyObject* /*module*/, PyObject* x) noexcept {
    if (!PyFloat_CheckExact(x)) {
        PyErr_SetString(PyExc_TypeError, "round2 takes a float");
        return nullptr;
    }
    double rounded = 0.0;
    if (!sorvane::round2_double(PyFloat_AS_DOUBLE(x), rounded)) {
        return nullptr;
    }
    return PyFloat_FromDouble(rounded);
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

PyMethodDef probe_functions[] = {
    {"round2", probe_round2, METH_O, nullptr},
    {"round2_exact", probe_round2_exact, METH_O, nullptr},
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
