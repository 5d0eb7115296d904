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
#include "../common/args.hpp"
#include "patcher.hpp"

namespace sorvane::patcher {

const char delete_blocks_from_html_file_doc[] =
    "\n"
    "    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
    "    until the corresponding closing tag.\n"
    "    \n"
    "    :param file_path: Path to the HTML file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to "
    "remove.\n"
    "    ";

const char delete_blocks_from_js_file_doc[] =
    "\n"
    "    Removes all blocks of code in a file starting with any marker in start_markers until "
    "the next closing brace.\n"
    "    \n"
    "    :param file_path: Path to the JavaScript file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to "
    "remove.\n"
    "    ";

namespace {

// any(marker in line for marker in start_markers): 1, 0, or -1 with an error.
// start_markers is iterated afresh for every line.
int has_marker(PyObject* line, PyObject* start_markers) {
    Ref markers = Ref::steal(PyObject_GetIter(start_markers));
    if (!markers) {
        return -1;
    }
    for (;;) {
        Ref marker = Ref::steal(PyIter_Next(markers.get()));
        if (!marker) {
            return PyErr_Occurred() ? -1 : 0;
        }
        int contains = PySequence_Contains(line, marker.get());
        if (contains != 0) {
            return contains;
        }
    }
}

// line.count(token)
Ref count(PyObject* line, PyObject* token) {
    return Ref::steal(PyObject_CallMethod(line, "count", "O", token));
}

bool remove_blocks(PyObject* module, PyObject* file_path, PyObject* start_markers,
                   const char* opening_token, const char* closing_token) {
    Ref opening = Ref::steal(PyUnicode_FromString(opening_token));
    Ref closing = Ref::steal(PyUnicode_FromString(closing_token));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!opening || !closing || !zero) {
        return false;
    }
    Ref lines = read_lines(module, file_path);
    if (!lines) {
        return false;
    }
    Ref new_lines = Ref::steal(PyList_New(0));
    Ref iterator = Ref::steal(PyObject_GetIter(lines.get()));
    if (!new_lines || !iterator) {
        return false;
    }
    bool in_block = false;
    Ref open_tags = zero;
    for (;;) {
        Ref line = Ref::steal(PyIter_Next(iterator.get()));
        if (!line) {
            if (PyErr_Occurred()) {
                return false;
            }
            break;
        }
        int marked = has_marker(line.get(), start_markers);
        if (marked < 0) {
            return false;
        }
        if (marked) {
            in_block = true;
            open_tags = zero;
        }
        if (!in_block) {
            if (PyList_Append(new_lines.get(), line.get()) < 0) {
                return false;
            }
            continue;
        }
        Ref opened = count(line.get(), opening.get());
        Ref closed = opened ? count(line.get(), closing.get()) : Ref();
        if (!closed) {
            return false;
        }
        Ref balance = Ref::steal(PyNumber_Subtract(opened.get(), closed.get()));
        if (!balance) {
            return false;
        }
        open_tags = Ref::steal(PyNumber_InPlaceAdd(open_tags.get(), balance.get()));
        if (!open_tags) {
            return false;
        }
        int closed_block = PyObject_RichCompareBool(open_tags.get(), zero.get(), Py_LE);
        if (closed_block < 0) {
            return false;
        }
        if (closed_block) {
            in_block = false;
        }
    }
    return replace_file(module, file_path, new_lines.get());
}

PyObject* removal(const char* function_name, const char* opening, const char* closing,
                  PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"file_path", "start_markers"};
    PyObject* bound[2];
    Ref kept;  // holds the arguments taken from the keywords
    if (!bind_arguments(function_name, names, args, kwargs, bound, kept) ||
        !remove_blocks(module, bound[0], bound[1], opening, closing)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* delete_blocks_from_html_file(PyObject* module, PyObject* args, PyObject* kwargs) {
    return removal("delete_blocks_from_html_file", "<div", "</div>", module, args, kwargs);
}

PyObject* delete_blocks_from_js_file(PyObject* module, PyObject* args, PyObject* kwargs) {
    return removal("delete_blocks_from_js_file", "{", "}", module, args, kwargs);
}

}  // namespace sorvane::patcher
