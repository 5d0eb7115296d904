/*
 * Wraps the throwing helpers of the runtime layer so that a caller gets an empty Ref or false
 * instead of a PythonError, with the Python exception still set. The global look-up and the print
 * forward to those helpers, while the calls go straight to the vectorcall API.
 */
#include "namespace.hpp"

#include <cstddef>

#include "runtime.hpp"

namespace sorvane::legacy {

namespace {

// fn(), its PythonError turned into an empty Ref.
template <class Fn>
Ref or_empty(Fn fn) noexcept {
    try {
        return fn();
    } catch (const PythonError&) {
        return {};
    }
}

}  // namespace

Ref load_global(PyObject* module, PyObject* name) {
    return or_empty([&] { return sorvane::load_global(module, name); });
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    // The vectorcall protocol lets the callee use slot -1; keep it free.
    constexpr std::size_t max_args = 16;
    PyObject* stack[max_args + 1];
    std::size_t n = 0;
    for (PyObject* arg : args) {
        // The arguments fill the array from slot 1; with two of them, slots 1 and 2 are used and n
        // ends at 2.
        stack[1 + n++] = arg;
    }
    return Ref::steal(
        PyObject_Vectorcall(callable, stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_global_attr(PyObject* module, PyObject* global, PyObject* attr,
                     std::initializer_list<PyObject*> args) {
    Ref owner = load_global(module, global);
    // A failed step skips the ones after it, so no Python code runs with that error pending and
    // the caller sees the first failure.
    Ref function = owner ? get_attr(owner.get(), attr) : Ref();
    return function ? call(function.get(), args) : Ref();
}

bool print_line(PyObject* module, PyObject* text) {
    try {
        sorvane::print_line(module, text);
        return true;
    } catch (const PythonError&) {
        return false;
    }
}

}  // namespace sorvane::legacy
