#include "interpreter_claim.hpp"

namespace sorvane {

namespace {

std::int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// At the end of an interpreter that claimed the module: the claim goes,
// unless the interpreter gave it up before and another one holds it now.
void release(void* data) noexcept {
    auto* claim = static_cast<InterpreterClaim*>(data);
    if (claim->owner != current_interpreter()) {
        return;
    }
    claim->on_release();
    claim->owner = -1;
}

// release(claim) when the current interpreter ends, while it still runs.
void at_interpreter_exit(InterpreterClaim& claim) {
#if PY_VERSION_HEX >= 0x030D0000
    const int status = PyUnstable_AtExit(PyInterpreterState_Get(), release, &claim);
#else
    const int status = _Py_AtExit(PyInterpreterState_Get(), release, &claim);
#endif
    if (status < 0) {
        if (PyErr_Occurred() == nullptr) {
            PyErr_NoMemory();  // the runtime sets none when it cannot allocate the entry
        }
        throw PythonError();
    }
}

}  // namespace

void check_claim(const InterpreterClaim& claim) {
    if (claim.owner < 0 || claim.owner == current_interpreter()) {
        return;
    }
    PyErr_Format(PyExc_ImportError,
                 "module %s is loaded in another interpreter (id %lld) and supports one "
                 "interpreter at a time",
                 claim.module_name, static_cast<long long>(claim.owner));
    throw PythonError();
}

void take_claim(InterpreterClaim& claim) {
    if (claim.owner == current_interpreter()) {
        return;
    }
    check_claim(claim);
    // Interpreter ids are never reused: one exit callback per interpreter is enough.
    if (claim.registered != current_interpreter()) {
        at_interpreter_exit(claim);
        claim.registered = current_interpreter();
    }
    claim.owner = current_interpreter();
}

void drop_claim(InterpreterClaim& claim) noexcept {
    if (claim.owner == current_interpreter()) {
        claim.owner = -1;
    }
}

}  // namespace sorvane
