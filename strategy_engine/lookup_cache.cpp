#include "lookup_cache.hpp"

#include <algorithm>
#include <array>

namespace sorvane {

namespace {

// The engine's dict watcher. Process-wide: the runtime calls its callback with
// no pointer of ours, and a watcher id belongs to an interpreter, not to a module.
struct Watcher {
    int id = -1;
    PyInterpreterState* interpreter = nullptr;  // the one `id` belongs to; none yet
    bool unavailable = false;                   // the runtime has a few watcher slots only
    // The names the look-ups ask for (strong references to interned str).
    std::array<PyObject*, 4> names{};
    std::size_t name_count = 0;
    // Watched dicts last found to hold exact-str keys only, with the generation
    // of the finding: a key of another kind, or the dict's end, moves it on.
    struct Scan {
        const PyObject* dict = nullptr;
        unsigned long long at = 0;
    };
    std::array<Scan, 2> scans{};
    std::size_t next_scan = 0;
};

Watcher watcher;

bool is_watched_name(PyObject* key) noexcept {
    PyObject* const* begin = watcher.names.data();
    return std::any_of(begin, begin + watcher.name_count, [key](PyObject* name) {
        // two exact str: the comparison cannot fail
        return name == key || PyUnicode_Compare(key, name) == 0;
    });
}

int on_dict_event(PyDict_WatchEvent event, PyObject* /*dict*/, PyObject* key,
                  PyObject* /*new_value*/) noexcept {
    const bool key_event = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED ||
                           event == PyDict_EVENT_DELETED;
    if (!key_event || !PyUnicode_CheckExact(key) || is_watched_name(key)) {
        ++watched_generation;
    }
    return 0;
}

// The watcher of this interpreter; -1 when none can be had, and then every
// look-up is made afresh.
int watcher_id() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (watcher.interpreter != interpreter && !watcher.unavailable) {
        watcher.id = PyDict_AddWatcher(on_dict_event);
        if (watcher.id < 0) {
            PyErr_Clear();  // only this optimisation is lost
            watcher.unavailable = true;
        }
        watcher.interpreter = interpreter;
    }
    return watcher.unavailable ? -1 : watcher.id;
}

// Adds `name` to the watched names; false when there is no room.
bool watch_name(PyObject* name) noexcept {
    PyObject* const* begin = watcher.names.data();
    PyObject* const* end = begin + watcher.name_count;
    if (std::find(begin, end, name) != end) {
        return true;
    }
    if (watcher.name_count == watcher.names.size()) {
        return false;
    }
    watcher.names[watcher.name_count++] = Ref::new_reference(name);
    return true;
}

bool scan_str_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// Whether the watched `dict` holds exact-str keys only: found again while
// the generation stands.
bool only_str_keys(PyObject* dict) noexcept {
    if (std::any_of(watcher.scans.begin(), watcher.scans.end(), [dict](const Watcher::Scan& scan) {
            return scan.dict == dict && scan.at == watched_generation;
        })) {
        return true;
    }
    if (!scan_str_keys(dict)) {
        return false;
    }
    watcher.scans[watcher.next_scan] = {dict, watched_generation};
    watcher.next_scan = (watcher.next_scan + 1) % watcher.scans.size();
    return true;
}

// Watches `dict` for changes of `name`; false when its look-up may not be
// kept (no watcher, or a key that is not an exact str).
bool watch(PyObject* dict, PyObject* name) {
    const int id = watcher_id();
    if (id < 0 || PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return watch_name(name) && only_str_keys(dict);
}

// Percentages.spin_wheel, found as the generic path finds it: `Percentages` in
// the module's namespace, then among the builtins; then the attribute.
//
// For an object whose type is exactly the module type, getattr is the generic
// attribute look-up: the type's MRO (module, object) is searched first, then
// the module's __dict__, and only when both miss does the module's __getattr__
// come in. Neither builtin type has an attribute named "spin_wheel" and both
// are immutable, so whenever __dict__ holds the name, getattr returns exactly
// that dict entry. A miss falls back to getattr itself, which searches the
// dict once more (observable only through a non-string key whose hash equals
// that of "spin_wheel" and whose __eq__ has side effects).
// `owner` keeps the module alive over the call, as the generic path does.
Ref find_wheel(PyObject* module, PyObject* globals, const EngineState& st, Ref& owner) {
    owner = dict_get(globals, st.Percentages);
    if (!owner) {
        owner = load_global(module, st.Percentages);
        return get_attr(owner, st.spin_wheel);
    }
    if (Py_IS_TYPE(owner.get(), &PyModule_Type)) {
        PyObject* dict = PyModule_GetDict(owner.get());
        Ref wheel;
        // getattr passes on any error of its dict search but AttributeError,
        // which sends it on to the module's __getattr__.
        if (returns_unless(PyExc_AttributeError, [&] { wheel = dict_get(dict, st.spin_wheel); }) &&
            wheel) {
            return wheel;
        }
    }
    return get_attr(owner, st.spin_wheel);
}

}  // namespace

// A cached look-up is trusted only while watching the dict again succeeds:
// PyDict_Watch fails for an id that holds no watcher. Not caught: an extension
// that clears the watcher and adds one of its own, which gets the same id; the
// runtime offers no way to read which callback an id holds.
bool watcher_intact(PyObject* dict) noexcept {
    if (watcher.unavailable || watcher.interpreter == nullptr) {
        return false;
    }
    if (PyDict_Watch(watcher.id, dict) == 0) {
        return true;
    }
    PyErr_Clear();
    ++watched_generation;
    watcher.interpreter = nullptr;
    return false;
}

void forget_watcher() noexcept {
    if (watcher.interpreter != nullptr && !watcher.unavailable &&
        watcher.interpreter == PyInterpreterState_Get() && PyDict_ClearWatcher(watcher.id) < 0) {
        PyErr_Clear();
    }
    for (PyObject*& name : watcher.names) {
        Py_CLEAR(name);
    }
    watcher = Watcher();
    ++watched_generation;
}

PyObject* WatchedLookup::fill(PyObject* ns, PyObject* name) {
    value_.reset();
    if (failed_at_ == watched_generation) {
        return nullptr;
    }
    Ref found = watch(ns, name) ? dict_get(ns, name) : Ref();
    if (!found) {
        fail();
        return nullptr;
    }
    value_ = std::move(found);
    filled_at_ = watched_generation;
    return value_.get();
}

void WatchedLookup::fail() noexcept {
    value_.reset();
    failed_at_ = watched_generation;
}

void CachedLookups::drop() noexcept {
    wheel_.drop();
    owner_.drop();
    simulator_.drop();
}

// Filled afresh when both namespaces qualify and the owner is of the exact
// module type, else the wheel looked up now, with nothing held.
PyObject* CachedLookups::spin_afresh(PyObject* module, PyObject* globals, const EngineState& st) {
    PyObject* owner = owner_.find(globals, st.Percentages);
    if (owner != nullptr && Py_IS_TYPE(owner, &PyModule_Type) &&
        wheel_.find(PyModule_GetDict(owner), st.spin_wheel) != nullptr) {
        return call_kept();
    }
    // the pair does not apply until a namespace changes
    owner_.fail();
    wheel_.drop();
    return python([&] {
        Ref found_in;
        Ref wheel = find_wheel(module, globals, st, found_in);
        return PyObject_CallNoArgs(wheel.get());
    });
}

}  // namespace sorvane
