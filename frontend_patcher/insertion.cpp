// The anchored insertion operations: add_code_after_line,
// add_code_after_two_lines and add_code_after_three_lines.
//
// In Python terms (`following` is 0, 1 or 3):
//
//     try:
//         with open(file_path, "r") as file:
//             lines = file.readlines()
//         new_lines = []
//         found = False
//         for i, line in enumerate(lines):
//             new_lines.append(line)
//             if target_line in line and not found:
//                 if following == 0:
//                     if line.endswith("\n"):
//                         new_lines[-1] = line.rstrip("\n")
//                 for k in range(1, following + 1):
//                     if i + k < len(lines):
//                         new_lines.append(lines[i + k])
//                 new_lines.append(code_to_add)
//                 found = True
//         if not found:
//             print("Target line '" + target_line + "' not found in file. Code not added.")
//             return
//         <write new_lines to file_path in text mode>
//     except Exception as e:
//         print("An error occurred: " + str(e))
//
// The copied lines are not skipped: the loop appends them again after the
// block, and the installation's blocks rely on that repetition.
#include "../common/args.hpp"
#include "../common/namespace.hpp"
#include "patcher.hpp"

namespace sorvane::patcher {

namespace {

Ref text(const char* value) { return Ref::steal(PyUnicode_FromString(value)); }

// The line with its trailing "\n" characters removed, if it ends with one.
bool strip_anchor_line(PyObject* new_lines, PyObject* line) {
    Ref newline = text("\n");
    if (!newline) {
        return false;
    }
    Ref ends = Ref::steal(PyObject_CallMethod(line, "endswith", "O", newline.get()));
    if (!ends) {
        return false;
    }
    int truth = PyObject_IsTrue(ends.get());
    if (truth <= 0) {
        return truth == 0;
    }
    Ref stripped = Ref::steal(PyObject_CallMethod(line, "rstrip", "O", newline.get()));
    if (!stripped) {
        return false;
    }
    // new_lines[-1] = stripped
    Ref last = Ref::steal(PyLong_FromSsize_t(-1));
    return last && PyObject_SetItem(new_lines, last.get(), stripped.get()) == 0;
}

// Appends lines[i + 1] .. lines[i + following] that exist.
bool copy_following(PyObject* new_lines, PyObject* lines, Py_ssize_t i, Py_ssize_t following) {
    for (Py_ssize_t k = 1; k <= following; ++k) {
        Py_ssize_t count = PyObject_Size(lines);
        if (count < 0) {
            return false;
        }
        if (i + k >= count) {
            break;
        }
        Ref next = Ref::steal(PySequence_GetItem(lines, i + k));
        if (!next || PyList_Append(new_lines, next.get()) < 0) {
            return false;
        }
    }
    return true;
}

// The guarded region; false with the exception set.
bool insert(PyObject* module, Py_ssize_t following, PyObject* file_path, PyObject* code_to_add,
            PyObject* target_line) {
    Ref lines = read_lines(module, file_path);
    if (!lines) {
        return false;
    }
    Ref new_lines = Ref::steal(PyList_New(0));
    Ref iterator = Ref::steal(PyObject_GetIter(lines.get()));
    if (!new_lines || !iterator) {
        return false;
    }
    bool found = false;
    for (Py_ssize_t i = 0;; ++i) {
        Ref line = Ref::steal(PyIter_Next(iterator.get()));
        if (!line) {
            if (PyErr_Occurred()) {
                return false;
            }
            break;
        }
        if (PyList_Append(new_lines.get(), line.get()) < 0) {
            return false;
        }
        int contains = PySequence_Contains(line.get(), target_line);
        if (contains < 0) {
            return false;
        }
        if (!contains || found) {
            continue;
        }
        if (following == 0 ? !strip_anchor_line(new_lines.get(), line.get())
                           : !copy_following(new_lines.get(), lines.get(), i, following)) {
            return false;
        }
        if (PyList_Append(new_lines.get(), code_to_add) < 0) {
            return false;
        }
        found = true;
    }
    if (!found) {
        Ref head = text("Target line '");
        Ref tail = text("' not found in file. Code not added.");
        if (!head || !tail) {
            return false;
        }
        Ref message = Ref::steal(PyNumber_Add(head.get(), target_line));
        if (!message) {
            return false;
        }
        message = Ref::steal(PyNumber_Add(message.get(), tail.get()));
        return message && print_line(module, message.get());
    }
    return replace_file(module, file_path, new_lines.get());
}

// except Exception as e: print("An error occurred: " + str(e))
// The error counts as being handled while the line is printed, so an error
// raised by print carries it as its context.
bool report_error(PyObject* module) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref previous = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(error.get());
    bool printed = false;
    Ref head = text("An error occurred: ");
    Ref detail = Ref::steal(head ? PyObject_Str(error.get()) : nullptr);
    if (detail) {
        Ref message = Ref::steal(PyNumber_Add(head.get(), detail.get()));
        printed = message && print_line(module, message.get());
    }
    PyErr_SetHandledException(previous.get());
    return printed;
}

PyObject* insertion(const char* function_name, Py_ssize_t following, PyObject* module,
                    PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"file_path", "code_to_add", "target_line"};
    PyObject* bound[3];
    Ref kept;  // holds the arguments taken from the keywords
    if (!bind_arguments(function_name, names, args, kwargs, bound, kept)) {
        return nullptr;
    }
    if (!insert(module, following, bound[0], bound[1], bound[2])) {
        if (!PyErr_ExceptionMatches(PyExc_Exception) || !report_error(module)) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* add_code_after_line(PyObject* module, PyObject* args, PyObject* kwargs) {
    return insertion("add_code_after_line", 0, module, args, kwargs);
}

PyObject* add_code_after_two_lines(PyObject* module, PyObject* args, PyObject* kwargs) {
    return insertion("add_code_after_two_lines", 1, module, args, kwargs);
}

PyObject* add_code_after_three_lines(PyObject* module, PyObject* args, PyObject* kwargs) {
    return insertion("add_code_after_three_lines", 3, module, args, kwargs);
}

}  // namespace sorvane::patcher
