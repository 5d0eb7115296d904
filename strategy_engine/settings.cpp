// The per-user settings file: reading it and turning it into the options triple.
#include "../common/namespace.hpp"
#include "engine.hpp"

namespace sorvane {

using namespace legacy;  // until this file is written with runtime.hpp

namespace {

// file.close() while an exception may be in flight, as a with-block ends:
// an error from close replaces the pending one, which becomes its context.
bool close_file(PyObject* file, PyObject* close_name) {
    PyObject* pending = PyErr_GetRaisedException();
    Ref closer = get_attr(file, close_name);
    Ref closed = closer ? call(closer.get(), {}) : Ref();
    if (!closed) {
        if (pending != nullptr) {
            PyObject* raised = PyErr_GetRaisedException();
            PyException_SetContext(raised, pending);  // steals pending
            PyErr_SetRaisedException(raised);
        }
        return false;
    }
    if (pending != nullptr) {
        PyErr_SetRaisedException(pending);
        return false;
    }
    return true;
}

}  // namespace

// def read_data_from_file(file_path, /):
//     if os.path.getsize(file_path) == 0: return None
//     with open(file_path, "r") as file: return json.load(file)
PyObject* read_data_from_file(PyObject* module, PyObject* file_path) {
    EngineState* st = engine_state(module);
    Ref os = load_global(module, st->os);
    if (!os) {
        return nullptr;
    }
    Ref os_path = get_attr(os.get(), st->path);
    if (!os_path) {
        return nullptr;
    }
    Ref getsize = get_attr(os_path.get(), st->getsize);
    if (!getsize) {
        return nullptr;
    }
    Ref size = call(getsize.get(), {file_path});
    if (!size) {
        return nullptr;
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    int empty = PyObject_RichCompareBool(size.get(), zero.get(), Py_EQ);
    if (empty < 0) {
        return nullptr;
    }
    if (empty) {
        Py_RETURN_NONE;
    }

    Ref open = load_global(module, st->open);
    if (!open) {
        return nullptr;
    }
    Ref file = call(open.get(), {file_path, st->mode_r});
    if (!file) {
        return nullptr;
    }
    Ref json = load_global(module, st->json);
    Ref json_load = json ? get_attr(json.get(), st->load) : Ref();
    Ref data = json_load ? call(json_load.get(), {file.get()}) : Ref();
    if (!close_file(file.get(), st->close)) {
        return nullptr;
    }
    return data.release();
}

// def process_data(data, /):
//     option = data.get("option_menu_sorvane")
//     if option == "Sorvane Dozens": first, second = data.get(<dozen keys>)
//     else: first, second = data.get(<column keys>)
//     return (option, first, second)
PyObject* process_data(PyObject* module, PyObject* data) {
    EngineState* st = engine_state(module);
    Ref getter = get_attr(data, st->get);
    if (!getter) {
        return nullptr;
    }
    Ref option = call(getter.get(), {st->key_option});
    if (!option) {
        return nullptr;
    }
    int dozens = PyObject_RichCompareBool(option.get(), st->sorvane_dozens, Py_EQ);
    if (dozens < 0) {
        return nullptr;
    }
    // Each `data.get(...)` looks the method up afresh, as Python does.
    Ref get_first = get_attr(data, st->get);
    Ref first = get_first
                    ? call(get_first.get(), {dozens ? st->key_first_dozen : st->key_first_column})
                    : Ref();
    if (!first) {
        return nullptr;
    }
    Ref get_second = get_attr(data, st->get);
    Ref second =
        get_second ? call(get_second.get(), {dozens ? st->key_second_dozen : st->key_second_column})
                   : Ref();
    if (!second) {
        return nullptr;
    }
    return PyTuple_Pack(3, option.get(), first.get(), second.get());
}

}  // namespace sorvane
