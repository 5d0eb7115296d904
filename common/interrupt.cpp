#include "interrupt.hpp"

#include <cstdint>

namespace sorvane::interrupt {

namespace {

// A Python function that does nothing (`lambda: None`), made once per
// interpreter. Calling it runs the interpreter's own check between
// instructions, which hands the GIL to a thread that asked for it (one that
// has waited the switch interval) exactly as Python code would. A bare release
// and re-take of the GIL is not enough: it wakes the waiter too early, which
// then starts its wait over and never asks.
PyObject* breaker = nullptr;
std::int64_t breaker_interpreter = -1;

PyObject* get_breaker() {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (breaker != nullptr && breaker_interpreter == interpreter) {
        return breaker;
    }
    // def <pause>(): return None, with the interpreter's builtins
    Ref code = require(Ref::steal(Py_CompileString("None", "<pause>", Py_eval_input)));
    Ref globals = require(Ref::steal(PyDict_New()));
    require(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref made = require(Ref::steal(PyFunction_New(code.get(), globals.get())));
    // One left by an interpreter that ended without forget() is not ours to free.
    breaker = made.release();
    breaker_interpreter = interpreter;
    return breaker;
}

}  // namespace

void pause() {
    require(PyErr_CheckSignals());
    Ref function = Ref::borrow(get_breaker());
    call(function, {});
}

void forget() noexcept {
    if (breaker != nullptr &&
        breaker_interpreter == PyInterpreterState_GetID(PyInterpreterState_Get())) {
        Py_CLEAR(breaker);
    }
    breaker = nullptr;
    breaker_interpreter = -1;
}

}  // namespace sorvane::interrupt
