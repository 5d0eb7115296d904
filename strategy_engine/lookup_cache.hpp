// Look-ups kept between spins and sessions under the engine's dict watcher.
//
// A look-up of a str key in a dict whose keys are all exact str runs no
// Python code, so its result changes only when the dict changes. A dict
// watcher sees every change of a watched dict; `watched_generation` moves on
// with each one that could change a kept look-up: anything but adding,
// setting or deleting an exact-str key that no look-up asks for. While the
// generation stands, a kept look-up is what the look-up would find.
//
// The names watched are those the look-ups ask for, the module state's
// interned names (Percentages, spin_wheel, Sorvane_Simulator).
#pragma once

#include <utility>

#include "../common/runtime.hpp"
#include "engine.hpp"

namespace sorvane {

// Moves on with every change of a watched namespace that could alter a kept
// look-up. Process-wide: the runtime calls the watcher's callback with no
// pointer of ours.
inline unsigned long long watched_generation = 1;

// Whether the engine's watcher still watches `dict`. Another extension may
// clear it (PyDict_ClearWatcher with its id); then the generation moves on,
// every kept look-up goes, and the watcher is added afresh at the next fill.
bool watcher_intact(PyObject* dict) noexcept;

// Clears the engine's dict watcher at the end of its interpreter, which still
// runs; the next interpreter adds its own.
void forget_watcher() noexcept;

// `name` in `namespace`, kept while the watcher sees no change that could
// alter it. It holds a strong reference to what it found.
class WatchedLookup {
public:
    // The value (borrowed from the lookup) while valid(), else looked up again
    // and kept; nullptr when the name is absent or the namespace does not
    // qualify (no watcher to be had, or a key that is not an exact str), and
    // then, until the generation moves on, without a look-up. Runs no Python
    // code; a failed look-up (a failed allocation) throws.
    PyObject* find(PyObject* ns, PyObject* name) { return valid() ? value_.get() : fill(ns, name); }

    [[nodiscard]] bool valid() const noexcept { return value_ && filled_at_ == watched_generation; }
    // Filled at the current generation (whether or not anything is held).
    [[nodiscard]] bool current() const noexcept { return filled_at_ == watched_generation; }
    // The generation of the last fill (0 before the first).
    [[nodiscard]] unsigned long long filled_at() const noexcept { return filled_at_; }
    [[nodiscard]] bool held() const noexcept { return static_cast<bool>(value_); }
    [[nodiscard]] PyObject* value() const noexcept { return value_.get(); }
    void drop() noexcept { value_.reset(); }
    // Lets go, and gives nullptr from find until the generation moves on.
    void fail() noexcept;

private:
    PyObject* fill(PyObject* ns, PyObject* name);

    Ref value_;
    unsigned long long filled_at_ = 0;
    unsigned long long failed_at_ = ~0ULL;  // generation of the last fill that found nothing
};

// The look-ups of one estimate (or of one direct call): its Sorvane_Simulator,
// and Percentages.spin_wheel as two look-ups, the module, then its spin_wheel.
//
// The rule that comes with them: the references are held only while no
// Python code runs but the wheel call itself and the module's own simulator,
// when the generic path holds the same ones. Any other Python code (a pause,
// a wheel result's own __eq__, a replaced simulator, the generic path) runs
// through `python(...)`, which lets go of them first; and after a wheel call
// that changed one of the namespaces they go at once.
class CachedLookups {
public:
    // fn(), with nothing held.
    template <class Fn>
    decltype(auto) python(Fn&& fn) {
        drop();
        return std::forward<Fn>(fn)();
    }

    // Once a session: a cleared watcher moves the generation on (checked at
    // every spin the check would cost about half the engine's own cost per
    // spin; a watcher that the wheel clears is noticed when its session ends).
    void begin_session(PyObject* globals) const noexcept {
        if (simulator_.held() || owner_.held()) {
            static_cast<void>(watcher_intact(globals));
        }
    }

    // Sorvane_Simulator in the module's namespace itself (kept), or nullptr.
    PyObject* simulator(PyObject* globals, const EngineState& st) {
        return simulator_.find(globals, st.Sorvane_Simulator);
    }

    // Whether the kept Sorvane_Simulator passes `test` (the module's own
    // function): asked once a fill, the answer kept with the look-up.
    template <class Test>
    bool simulator_passes(PyObject* globals, const EngineState& st, Test&& test) {
        PyObject* found = simulator(globals, st);
        if (found == nullptr) {
            return false;
        }
        if (simulator_tested_at_ != simulator_.filled_at()) {
            simulator_passed_ = test(found);
            simulator_tested_at_ = simulator_.filled_at();
        }
        return simulator_passed_;
    }

    // result = Percentages.spin_wheel(): through the kept look-ups while they
    // hold, else looked up as the generic path does.
    Ref spin(PyObject* module, PyObject* globals, const EngineState& st) {
        PyObject* result = wheel_.valid() && Py_IS_TYPE(owner_.value(), &PyModule_Type)
                               ? call_kept()
                               : spin_afresh(module, globals, st);
        if (result == nullptr) {
            throw PythonError();
        }
        return Ref::steal(result);
    }

    // Out of line: off the path of a spin.
    void drop() noexcept;

private:
    // The kept wheel called (its result as the runtime gives it: a new
    // reference, or NULL with an exception set); the look-ups go when the call
    // changed a namespace, as the generic path lets go of them then.
    PyObject* call_kept() {
        PyObject* result = PyObject_CallNoArgs(wheel_.value());
        assert((result == nullptr) == (PyErr_Occurred() != nullptr));
        if (!wheel_.current()) {
            drop();
        }
        return result;
    }
    // The spin when the kept look-ups do not hold: the wheel call's result as
    // call_kept gives it; a failed look-up throws.
    PyObject* spin_afresh(PyObject* module, PyObject* globals, const EngineState& st);

    WatchedLookup simulator_;
    unsigned long long simulator_tested_at_ = 0;  // the fill that simulator_passed_ answers for
    bool simulator_passed_ = false;
    WatchedLookup owner_;  // the module bound to `Percentages` in the module's namespace
    WatchedLookup wheel_;  // its `spin_wheel`
};

}  // namespace sorvane
