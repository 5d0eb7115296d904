// The marked block removal operations: delete_blocks_from_html_file and
// delete_blocks_from_js_file. They catch nothing.
//
// In Python terms, with the tokens "<div" and "</div>" (HTML) or "{" and "}":
//
//     with open(file_path, "r") as file:
//         lines = file.readlines()
//     new_lines = []
//     in_block = False
//     open_tags = 0
//     for line in lines:
//         if any(marker in line for marker in start_markers):
//             in_block = True
//             open_tags = 0
//         if in_block:
//             open_tags += line.count(opening) - line.count(closing)
//             if open_tags <= 0:
//                 in_block = False
//         else:
//             new_lines.append(line)
//     <write new_lines to file_path in text mode>
#include <utility>

#include "../common/args.hpp"
#include "patcher.hpp"

namespace sorvane::patcher {

namespace {

// The opening and the closing token of a block.
using Token = PyObject* PatcherState::*;

void remove_blocks(PyObject* module, PyObject* file_path, PyObject* start_markers, Token opening,
                   Token closing) {
    Ref zero = new_int(0);
    // with open(file_path, "r") as file:
    //     lines = file.readlines()
    Ref lines = read_lines(module, file_path);
    // new_lines = []
    Ref new_lines = new_list({});
    // in_block = False
    // open_tags = 0
    bool in_block = false;
    Ref open_tags = zero;
    // for line in lines:
    for_each(lines, [&](const Ref& line) {
        // if any(marker in line for marker in start_markers):
        //     in_block = True
        //     open_tags = 0
        if (any(start_markers, [&](const Ref& marker) { return contains(line, marker); })) {
            in_block = true;
            open_tags = zero;
        }
        // if in_block:
        //     open_tags += line.count(opening) - line.count(closing)
        //     if open_tags <= 0:
        //         in_block = False
        // else:
        //     new_lines.append(line)
        if (in_block) {
            Ref opened = call_method(line, names(module).count, {names(module).*opening});
            Ref closed = call_method(line, names(module).count, {names(module).*closing});
            Ref balance = subtract(opened, closed);
            open_tags = in_place_add(open_tags, balance);
            if (compare(open_tags, zero, Py_LE)) {
                in_block = false;
            }
        } else {
            append(new_lines, line);
        }
    });
    // <write new_lines to file_path in text mode>
    replace_file(module, file_path, new_lines.get());
}

Ref removal(const char* function_name, Token opening, Token closing, PyObject* module,
            PyObject* args, PyObject* kwargs) {
    static const char* const parameters[] = {"file_path", "start_markers"};
    const auto bound = bind_arguments(function_name, parameters, args, kwargs);
    remove_blocks(module, bound[0], bound[1], opening, closing);
    return Ref::borrow(Py_None);
}

}  // namespace

Ref delete_blocks_from_html_file(PyObject* module, PyObject* args, PyObject* kwargs) {
    return removal("delete_blocks_from_html_file", &PatcherState::div_open,
                   &PatcherState::div_close, module, args, kwargs);
}

Ref delete_blocks_from_js_file(PyObject* module, PyObject* args, PyObject* kwargs) {
    return removal("delete_blocks_from_js_file", &PatcherState::brace_open,
                   &PatcherState::brace_close, module, args, kwargs);
}

}  // namespace sorvane::patcher
