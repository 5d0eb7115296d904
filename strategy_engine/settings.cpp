// The per-user settings file: reading it and turning it into the options triple.
#include "../common/runtime.hpp"
#include "engine.hpp"

namespace sorvane {

// def read_data_from_file(file_path, /):
//     if os.path.getsize(file_path) == 0: return None
//     with open(file_path, "r") as file: return json.load(file)
Ref read_data_from_file(PyObject* module, PyObject* file_path) {
    EngineState* st = engine_state(module);
    Ref os = load_global(module, st->os);
    Ref os_path = get_attr(os, st->path);
    Ref size = call_method(os_path, st->getsize, {file_path});
    Ref zero = new_int(0);
    if (compare_as_container(size, zero, Py_EQ)) {
        return Ref::borrow(Py_None);
    }

    Ref file = call_global(module, st->open, {file_path, st->mode_r});
    ClosingBlock with_file(file, st->close);
    Ref json = load_global(module, st->json);
    Ref data = call_method(json, st->load, {file});
    with_file.exit();
    return data;
}

// def process_data(data, /):
//     option = data.get("option_menu_sorvane")
//     if option == "Sorvane Dozens": first, second = data.get(<dozen keys>)
//     else: first, second = data.get(<column keys>)
//     return (option, first, second)
//
// Each `data.get(...)` looks the method up afresh, as Python does.
Ref process_data(PyObject* module, PyObject* data) {
    EngineState* st = engine_state(module);
    Ref option = call_method(data, st->get, {st->key_option});
    const bool dozens = compare_as_container(option, st->sorvane_dozens, Py_EQ);
    Ref first = call_method(data, st->get, {dozens ? st->key_first_dozen : st->key_first_column});
    Ref second =
        call_method(data, st->get, {dozens ? st->key_second_dozen : st->key_second_column});
    return require(Ref::steal(PyTuple_Pack(3, option.get(), first.get(), second.get())));
}

}  // namespace sorvane
