// The modules' one way of calling the runtime.
//
// A failed runtime call throws `PythonError`, whose making asserts that the
// runtime has an exception set; `require(...)` turns the C API's failure
// values (a null pointer, an empty Ref, a negative status) into that throw.
// The helpers below mirror single Python operations and throw the same way,
// so algorithm code reads like the Python it mirrors:
//
//     // balance = round(balance - bet_amount, 2)
//     balance = round2(subtract(balance, bet_amount));
//
// Every module function and slot catches the exception once, at its
// boundary (`boundary<fn>`), and returns NULL or -1 with the Python exception
// unchanged; functions that the runtime calls back without such a boundary
// (dict watchers, traverse, clear, free) are `noexcept`. No C++ exception
// crosses into the runtime.
//
// The rule that comes with it: at most one operand that runs Python code per
// call expression. C++ leaves the order in which a call's arguments are
// evaluated open, and the order of the runtime's number operations is
// observable through the numbers' own methods: `add(subtract(a, b), stake())`
// may run `stake()` first. Name the intermediate instead:
//
//     Ref floor = subtract(initial_balance, max_loss);
//     Ref needed = add(floor, stake());
//
// After each call of Python code the runtime's invariant holds,
// `(result == NULL) == (PyErr_Occurred() != NULL)`; `require` asserts it (the
// sanitizer build keeps the asserts).
#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "pyref.hpp"

namespace sorvane {

// ---- errors ---------------------------------------------------------------

// A runtime call failed; the Python exception is set in the interpreter.
class PythonError {
public:
    PythonError() noexcept { assert(PyErr_Occurred() != nullptr); }
};

// A new reference from a C API call: the Ref itself, else throws.
inline Ref require(Ref result) {
    assert((!result) == (PyErr_Occurred() != nullptr));
    if (!result) {
        throw PythonError();
    }
    return result;
}

// A borrowed pointer from a C API call that fails with NULL: the pointer, else throws.
inline PyObject* require(PyObject* borrowed) {
    assert((borrowed == nullptr) == (PyErr_Occurred() != nullptr));
    if (borrowed == nullptr) {
        throw PythonError();
    }
    return borrowed;
}

// Any other pointer would turn into the bool below.
template <class T>
void require(T* pointer) = delete;

// A status of the C API (-1, or any negative value, with an exception set): the status, else
// throws.
template <std::signed_integral Status>
Status require(Status status) {
    assert((status < 0) == (PyErr_Occurred() != nullptr));
    if (status < 0) {
        throw PythonError();
    }
    return status;
}

// A success flag of a helper that answers false with an exception set.
inline void require(bool ok) {
    assert((!ok) == (PyErr_Occurred() != nullptr));
    if (!ok) {
        throw PythonError();
    }
}

namespace detail {

template <auto Fn, class Signature>
struct Boundary;

template <auto Fn, class Result, class... Params>
struct Boundary<Fn, Result (*)(Params...)> {
    static_assert(std::is_void_v<Result> || std::is_same_v<Result, Ref>,
                  "a boundary wraps a function that returns Ref or nothing");
    // A Ref-returning function gives a new reference or NULL; a void one 0 or -1.
    using Out = std::conditional_t<std::is_void_v<Result>, int, PyObject*>;

    static Out failed() noexcept {
        assert(PyErr_Occurred() != nullptr);
        if constexpr (std::is_void_v<Result>) {
            return -1;
        } else {
            return nullptr;
        }
    }

    static Out run(Params... params) noexcept {
        try {
            if constexpr (std::is_void_v<Result>) {
                Fn(params...);
                assert(PyErr_Occurred() == nullptr);
                return 0;
            } else {
                Ref result = Fn(params...);
                assert(result && PyErr_Occurred() == nullptr);
                return result.release();
            }
        } catch (const PythonError&) {
            return failed();
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return failed();
        } catch (const std::exception& error) {  // none is thrown on purpose
            PyErr_SetString(PyExc_SystemError, error.what());
            return failed();
        }
    }
};

}  // namespace detail

// The function that the runtime calls in place of `Fn` (a module function or
// slot written with the helpers here): it runs `Fn`, catches its PythonError
// and returns NULL or -1 with the exception set (MemoryError for std::bad_alloc,
// SystemError for any other C++ exception). `Fn` returns a Ref (handed
// out as a new reference) or nothing (0 for success).
template <auto Fn>
inline constexpr auto boundary = &detail::Boundary<Fn, decltype(Fn)>::run;

// The boundary of a function that takes (args, kwargs), as a method table holds
// it (METH_VARARGS | METH_KEYWORDS): a PyCFunction by type.
inline PyCFunction as_function(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---- arguments --------------------------------------------------------------

// A borrowed object lent to a helper for the length of one call: a PyObject*
// or a Ref, so that either can be passed: the conversions are implicit on purpose.
class Borrowed {
public:
    // cppcheck-suppress noExplicitConstructor
    Borrowed(PyObject* obj) noexcept : obj_(obj) {}
    // cppcheck-suppress noExplicitConstructor
    Borrowed(const Ref& ref) noexcept : obj_(ref.get()) {}
    [[nodiscard]] PyObject* get() const noexcept { return obj_; }

private:
    PyObject* obj_;
};

using Args = std::initializer_list<Borrowed>;

// ---- numbers and values -----------------------------------------------------

// int(value), float(value)
Ref new_int(long value);
Ref new_float(double value);

// list(range(first, last + 1, step))
Ref number_list(long first, long last, long step = 1);

// [items...]
Ref new_list(Args items);

// list.append(item), on an exact list
inline void append(Borrowed list, Borrowed item) { require(PyList_Append(list.get(), item.get())); }

// a + b, a - b, a * b, a / b, a ** b (pow(a, b)), obj[key]: the number protocol.
inline Ref add(Borrowed a, Borrowed b) {
    return require(Ref::steal(PyNumber_Add(a.get(), b.get())));
}
inline Ref subtract(Borrowed a, Borrowed b) {
    return require(Ref::steal(PyNumber_Subtract(a.get(), b.get())));
}
inline Ref multiply(Borrowed a, Borrowed b) {
    return require(Ref::steal(PyNumber_Multiply(a.get(), b.get())));
}
inline Ref true_divide(Borrowed a, Borrowed b) {
    return require(Ref::steal(PyNumber_TrueDivide(a.get(), b.get())));
}
inline Ref power(Borrowed base, Borrowed exponent) {
    return require(Ref::steal(PyNumber_Power(base.get(), exponent.get(), Py_None)));
}
// a += b
inline Ref in_place_add(Borrowed a, Borrowed b) {
    return require(Ref::steal(PyNumber_InPlaceAdd(a.get(), b.get())));
}
inline Ref get_item(Borrowed obj, Borrowed key) {
    return require(Ref::steal(PyObject_GetItem(obj.get(), key.get())));
}

// `if a <op> b:` — the rich comparison, then the truth of its result, as an
// `if` on a comparison does (no identity shortcut).
inline bool compare(Borrowed a, Borrowed b, int op) {
    Ref answer = require(Ref::steal(PyObject_RichCompare(a.get(), b.get(), op)));
    return require(PyObject_IsTrue(answer.get())) != 0;
}

// `a <op> b` as containers compare their items (`x in list`, `list.index`):
// for == and != an object is equal to itself before its __eq__ is asked
// (PyObject_RichCompareBool); for the other operators as `compare`.
inline bool compare_as_container(Borrowed a, Borrowed b, int op) {
    return require(PyObject_RichCompareBool(a.get(), b.get(), op)) != 0;
}

// `if value:`
inline bool truth(Borrowed value) { return require(PyObject_IsTrue(value.get())) != 0; }

// `item in container`
inline bool contains(Borrowed container, Borrowed item) {
    return require(PySequence_Contains(container.get(), item.get())) != 0;
}

// dict.get(key) on an exact dict: a strong reference to the value, or an empty
// Ref when the key is absent; an error of the look-up (a key's __hash__ or
// __eq__, a failed allocation) throws and is never taken for "absent". The
// reference is held from the moment the value is found: a borrowed one would
// be freed should Python code run later (another key's __eq__) empty the dict.
inline Ref dict_get(Borrowed dict, Borrowed key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    require(PyDict_GetItemRef(dict.get(), key.get(), &found));
    return Ref::steal(found);
#else
    PyObject* found = PyDict_GetItemWithError(dict.get(), key.get());  // borrowed
    if (found == nullptr && PyErr_Occurred() != nullptr) {
        throw PythonError();
    }
    return Ref::borrow(found);
#endif
}

// ---- names and calls --------------------------------------------------------

// getattr(obj, name)
inline Ref get_attr(Borrowed obj, PyObject* name) {
    return require(Ref::steal(PyObject_GetAttr(obj.get(), name)));
}

// callable(*args)
Ref call(Borrowed callable, Args args);

// callable(*args, name=value)
Ref call_with_keyword(Borrowed callable, Args args, PyObject* name, Borrowed value);

// obj.name(*args): the attribute looked up now, then called.
inline Ref call_method(Borrowed obj, PyObject* name, Args args) {
    Ref method = get_attr(obj, name);
    return call(method, args);
}

// A global name as Python code inside the module finds it (LOAD_GLOBAL): the
// module's namespace first, then the builtins, at the moment of use; else the
// interpreter's NameError.
Ref load_global(PyObject* module, PyObject* name);

// name(*args), the name looked up as a global now.
inline Ref call_global(PyObject* module, PyObject* name, Args args) {
    Ref function = load_global(module, name);
    return call(function, args);
}

// global.attr(*args), both names looked up now.
inline Ref call_global_attr(PyObject* module, PyObject* global, PyObject* attr, Args args) {
    Ref owner = load_global(module, global);
    return call_method(owner, attr, args);
}

// print(text) through the print function the module sees.
void print_line(PyObject* module, PyObject* text);

// import name; and bound in the module under the same name.
void import_and_bind(PyObject* module, PyObject* name);

// next(iterator): the next item, or an empty Ref once the iterator is exhausted.
inline Ref next_item(Borrowed iterator) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item && PyErr_Occurred() != nullptr) {
        throw PythonError();
    }
    return item;
}

// iter(iterable)
inline Ref get_iter(Borrowed iterable) {
    return require(Ref::steal(PyObject_GetIter(iterable.get())));
}

// any(predicate(item) for item in iterable): the items are taken one at a
// time, and the first one that holds ends the iteration.
template <class Predicate>
bool any(Borrowed iterable, Predicate&& predicate) {
    Ref iterator = get_iter(iterable);
    while (Ref item = next_item(iterator)) {
        if (predicate(std::as_const(item))) {
            return true;
        }
    }
    return false;
}

// for item in iterable: fn(item) — `fn` takes the item as a `const Ref&`.
template <class Fn>
void for_each(Borrowed iterable, Fn&& fn) {
    Ref iterator = get_iter(iterable);
    for (;;) {
        Ref item = next_item(iterator);  // the one before is released first, as a loop does
        if (!item) {
            return;
        }
        fn(std::as_const(item));
    }
}

// ---- clean-up and expected errors --------------------------------------------

// Clean-up while an error is pending, which it must not hide: `fn` runs with
// the error put aside; an error of its own is dropped, the pending one restored.
template <class Fn>
void clean_up_keeping_error(Fn&& fn) noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    try {
        fn();
    } catch (...) {  // PythonError, or std::bad_alloc: dropped alike
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

namespace detail {

// Runs `body` and hands back what it returns; `after(failed)` runs once it
// has ended, told whether it raised. A raise goes on after `after` has run.
template <class Body, class After>
decltype(auto) run_then(Body&& body, After&& after) {
    using Result = decltype(body());
    try {
        if constexpr (std::is_void_v<Result>) {
            body();
        } else {
            Result result = body();
            after(false);
            return result;
        }
    } catch (...) {  // PythonError, or std::bad_alloc
        after(true);
        throw;
    }
    if constexpr (std::is_void_v<Result>) {
        after(false);
    }
}

}  // namespace detail

// try: return body() / finally: cleanup() — where the clean-up must not hide
// the body's error: after a raise `cleanup` runs with the error put aside and
// an error of its own is dropped; after a return its error passes on.
template <class Body, class Cleanup>
decltype(auto) finally(Body&& body, Cleanup&& cleanup) {
    return detail::run_then(std::forward<Body>(body), [&](bool failed) {
        if (failed) {
            clean_up_keeping_error(cleanup);
        } else {
            cleanup();
        }
    });
}

// try: return body() / except BaseException: cleanup(); raise — the clean-up
// of what a failed body leaves behind, under the rule of `finally`.
template <class Body, class Cleanup>
decltype(auto) on_failure(Body&& body, Cleanup&& cleanup) {
    return detail::run_then(std::forward<Body>(body), [&](bool failed) {
        if (failed) {
            clean_up_keeping_error(cleanup);
        }
    });
}

// try: fn() / except <type> as error: handler(error) — true when `fn`
// returned, false when it raised `type`, which `handler` is given as a Ref
// (taken out of the interpreter); any other error passes on.
template <class Fn, class Handler>
bool returns_unless(PyObject* type, Fn&& fn, Handler&& handler) {
    try {
        fn();
        return true;
    } catch (const PythonError&) {
        if (PyErr_ExceptionMatches(type) == 0) {
            throw;
        }
    }
    handler(Ref::steal(PyErr_GetRaisedException()));
    return false;
}

// try: fn() / except <type>: — true when `fn` returned, false when it raised
// `type` (dropped); any other error passes on.
template <class Fn>
bool returns_unless(PyObject* type, Fn&& fn) {
    return returns_unless(type, std::forward<Fn>(fn), [](const Ref& /*error*/) noexcept {});
}

// ---- with-blocks -----------------------------------------------------------

// The end of `with <obj> as name:` for an object closed by its close():
// `exit()` ends the block normally (close, which may throw); an exception
// that leaves the block instead closes it on the way out (the destructor),
// with the error in flight: an error from close then replaces it and takes it
// as its context, else it goes on unchanged.
class ClosingBlock {
public:
    ClosingBlock(Borrowed obj, PyObject* close_name) noexcept
        : obj_(Ref::borrow(obj.get())), close_name_(close_name) {}
    ClosingBlock(const ClosingBlock&) = delete;
    ClosingBlock& operator=(const ClosingBlock&) = delete;
    ~ClosingBlock();

    void exit();

private:
    Ref obj_;  // empty once the block has ended
    PyObject* close_name_;
};

}  // namespace sorvane
