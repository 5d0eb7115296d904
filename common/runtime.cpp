/*
 * Implements the out-of-line helpers that act as single Python operations: building numbers and
 * lists, calling, finding globals, importing and closing a with-block. A null or negative result
 * from the C API passes through require, which throws PythonError while the Python exception stays
 * set. Calls lay out their arguments in a Stack on the C++ stack, which borrows them, so the
 * caller keeps them alive until the call returns.
 */
#include "runtime.hpp"

namespace sorvane {

namespace {

// The vectorcall protocol lets the callee use slot -1 of the arguments; it is kept free.
constexpr std::size_t max_args = 16;

struct Stack {
    // Two slots beyond max_args: slot 0 is the one the callee may overwrite, and the last leaves
    // room for a keyword value after 16 positional arguments.
    PyObject* slots[max_args + 2];
    std::size_t count = 0;

    explicit Stack(Args args) noexcept {
        assert(args.size() <= max_args);
        for (Borrowed arg : args) {
            slots[1 + count++] = arg.get();
        }
    }
    PyObject* const* start() const noexcept { return slots + 1; }
    std::size_t positional() const noexcept { return count | PY_VECTORCALL_ARGUMENTS_OFFSET; }
};

// NameError("name 'X' is not defined", name='X'), as the interpreter raises it.
[[noreturn]] void raise_name_error(PyObject* name) {
    Ref message = require(Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name)));
    Ref args = require(Ref::steal(PyTuple_Pack(1, message.get())));
    Ref kwargs = require(Ref::steal(PyDict_New()));
    require(PyDict_SetItemString(kwargs.get(), "name", name));
    Ref error = require(Ref::steal(PyObject_Call(PyExc_NameError, args.get(), kwargs.get())));
    PyErr_SetObject(PyExc_NameError, error.get());
    throw PythonError();
}

}  // namespace

Ref new_int(long value) { return require(Ref::steal(PyLong_FromLong(value))); }

Ref new_float(double value) { return require(Ref::steal(PyFloat_FromDouble(value))); }

Ref number_list(long first, long last, long step) {
    Ref list = require(Ref::steal(PyList_New(0)));
    // The end is inclusive: first 1, last 10, step 4 gives 1, 4, 7, 10. When first is above last
    // the list stays empty.
    for (long n = first; n <= last; n += step) {
        Ref item = new_int(n);
        append(list, item);
    }
    return list;
}

Ref new_list(Args items) {
    Ref list = require(Ref::steal(PyList_New(0)));
    for (Borrowed item : items) {
        append(list, item);
    }
    return list;
}

Ref call(Borrowed callable, Args args) {
    const Stack stack(args);
    return require(Ref::steal(
        PyObject_Vectorcall(callable.get(), stack.start(), stack.positional(), nullptr)));
}

Ref call_with_keyword(Borrowed callable, Args args, PyObject* name, Borrowed value) {
    Stack stack(args);
    // The value goes right behind the positional arguments and count stays as it is, because
    // vectorcall counts keyword values through the kwnames tuple alone.
    stack.slots[1 + stack.count] = value.get();
    Ref kwnames = require(Ref::steal(PyTuple_Pack(1, name)));
    return require(Ref::steal(
        PyObject_Vectorcall(callable.get(), stack.start(), stack.positional(), kwnames.get())));
}

Ref load_global(PyObject* module, PyObject* name) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed, never fails for a module
    Ref found = dict_get(globals, name);
    // Empty means only that the name is absent; a failed look-up has already thrown, so it never
    // falls through to the builtins.
    if (!found) {
        found = dict_get(PyEval_GetBuiltins(), name);
        if (!found) {
            raise_name_error(name);
        }
    }
    return found;
}

void print_line(PyObject* module, PyObject* text) {
    Ref name = require(Ref::steal(PyUnicode_InternFromString("print")));
    call_global(module, name.get(), {text});
}

void import_and_bind(PyObject* module, PyObject* name) {
    Ref imported = require(Ref::steal(PyImport_Import(name)));
    const char* bound_as = PyUnicode_AsUTF8(name);
    if (bound_as == nullptr) {
        throw PythonError();
    }
    // The module takes a reference of its own, so the local one can go at the end of the scope.
    require(PyModule_AddObjectRef(module, bound_as, imported.get()));
}

void ClosingBlock::exit() {
    // Emptied before close is called, so that if close throws, the destructor finds nothing to
    // close and does not call it a second time.
    Ref obj = std::move(obj_);
    call_method(obj, close_name_, {});
}

ClosingBlock::~ClosingBlock() {
    if (!obj_) {
        return;
    }
    // Taken out of the interpreter first, since the look-up and call of close must not start with
    // an exception set. This function now owns it and has to give it back on the paths below.
    PyObject* pending = PyErr_GetRaisedException();
    Ref closer = Ref::steal(PyObject_GetAttr(obj_.get(), close_name_));
    Ref closed = closer ? Ref::steal(PyObject_CallNoArgs(closer.get())) : Ref();
    assert((!closed) == (PyErr_Occurred() != nullptr));
    if (pending == nullptr) {
        return;  // left by a C++ error of its own (no memory): nothing to chain
    }
    if (!closed) {
        PyObject* raised = PyErr_GetRaisedException();
        PyException_SetContext(raised, pending);  // steals pending
        PyErr_SetRaisedException(raised);
    } else {
        PyErr_SetRaisedException(pending);
    }
}

}  // namespace sorvane
