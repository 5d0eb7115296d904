#include "interrupt.hpp"

namespace sorvane::interrupt {

namespace {

// A Python function that does nothing (`lambda: None`), with the builtins of
// the current interpreter. Calling it runs the interpreter's own check between
// instructions, which hands the GIL to a thread that asked for it (one that
// has waited the switch interval) exactly as Python code would. A bare release
// and re-take of the GIL is not enough: it wakes the waiter too early, which
// then starts its wait over and never asks.
Ref make_breaker() {
    // def <pause>(): return None, with the interpreter's builtins
    Ref code = require(Ref::steal(Py_CompileString("None", "<pause>", Py_eval_input)));
    Ref globals = require(Ref::steal(PyDict_New()));
    require(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    return require(Ref::steal(PyFunction_New(code.get(), globals.get())));
}

}  // namespace

void pause(PyObject*& breaker) {
    require(PyErr_CheckSignals());
    if (breaker == nullptr) {
        breaker = make_breaker().release();
    }
    Ref function = Ref::borrow(breaker);
    call(function, {});
}

}  // namespace sorvane::interrupt
