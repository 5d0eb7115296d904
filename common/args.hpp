// Binding of (args, kwargs) calls to a fixed list of required parameters.
//
// Every parameter is required and may be given by position or by keyword. The
// errors are the runtime's own wording for such functions, checked in the
// order the interpreter checks them:
//   1. too many positional arguments;
//   2. the parameters after the positional ones, looked up by keyword in
//      order: the first one missing raises, counting the parameters that
//      stand before it as given;
//   3. keywords left over, in the order given: a non-string keyword, then a
//      name already bound (by position, or by an equal keyword), else an
//      unknown name.
#pragma once

#include <cstddef>

#include "pyref.hpp"

namespace sorvane {

// The arguments of one call bound to its parameters, in the parameters' order,
// held for as long as the object lives: the call's tuple when all came by
// position, else a tuple of its own, since a C-level caller may hand over a
// keyword dict that code run during the call empties.
template <std::size_t N>
class BoundArguments {
public:
    [[nodiscard]] PyObject* operator[](std::size_t i) const noexcept { return values_[i]; }
    [[nodiscard]] PyObject* const (&values() const noexcept)[N] { return values_; }

private:
    template <std::size_t M>
    friend BoundArguments<M> bind_arguments(const char* function_name,
                                            const char* const (&names)[M], PyObject* args,
                                            PyObject* kwargs);

    PyObject* values_[N] = {};
    Ref held_;  // a tuple that holds all of them
};

namespace detail {

// Fills out[0..count) and `held`, a tuple that holds them; throws PythonError
// with the runtime's error.
void bind(const char* function_name, const char* const* names, Py_ssize_t count, PyObject* args,
          PyObject* kwargs, PyObject** out, Ref& held);

}  // namespace detail

template <std::size_t N>
BoundArguments<N> bind_arguments(const char* function_name, const char* const (&names)[N],
                                 PyObject* args, PyObject* kwargs) {
    BoundArguments<N> bound;
    detail::bind(function_name, names, static_cast<Py_ssize_t>(N), args, kwargs, bound.values_,
                 bound.held_);
    return bound;
}

}  // namespace sorvane
