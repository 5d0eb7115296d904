// Owning reference to a Python object.
//
// The constructors say where the reference comes from: `Ref::steal` takes over
// a new reference that a C API call returned, `Ref::borrow` adds a reference to
// a borrowed pointer. `release` hands ownership back to the C API explicitly.
// There is no implicit conversion to `PyObject*`: `get()` lends the pointer.
// `Ref::new_reference` hands a new reference to a borrowed object to the C API
// (a function's return value), in place of `Ref::borrow(x).release()`.
#pragma once

#include <utility>

#include "python.hpp"

namespace sorvane {

class Ref {
public:
    Ref() noexcept = default;

    [[nodiscard]] static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    [[nodiscard]] static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    // A new reference to `obj` for the C API to own (Py_XNewRef).
    [[nodiscard]] static PyObject* new_reference(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return obj;
    }

    Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(const Ref& other) noexcept {
        Ref copy(other);
        swap(copy);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        Ref moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    [[nodiscard]] PyObject* get() const noexcept { return obj_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref& other) noexcept { std::swap(obj_, other.obj_); }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace sorvane
