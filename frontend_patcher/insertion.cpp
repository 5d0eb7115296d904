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
#include "patcher.hpp"

namespace sorvane::patcher {

namespace {

// The body of `except ... as e:`: `error` counts as the exception being
// handled while the block runs, so that an error raised in it carries `error`
// as its context; the one handled before comes back at the end.
class HandledError {
public:
    explicit HandledError(Borrowed error) noexcept
        : previous_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(error.get());
    }
    HandledError(const HandledError&) = delete;
    HandledError& operator=(const HandledError&) = delete;
    ~HandledError() { PyErr_SetHandledException(previous_.get()); }

private:
    Ref previous_;
};

// if line.endswith("\n"):
//     new_lines[-1] = line.rstrip("\n")
void strip_anchor_line(PyObject* module, PyObject* new_lines, PyObject* line) {
    Ref ends = call_method(line, names(module).endswith, {names(module).newline});
    if (!truth(ends)) {
        return;
    }
    Ref stripped = call_method(line, names(module).rstrip, {names(module).newline});
    Ref last = new_int(-1);
    require(PyObject_SetItem(new_lines, last.get(), stripped.get()));
}

// for k in range(1, following + 1):
//     if i + k < len(lines):
//         new_lines.append(lines[i + k])
// (the first k past the end ends the loop: len(lines) is not asked again)
void copy_following(PyObject* new_lines, PyObject* lines, Py_ssize_t i, Py_ssize_t following) {
    for (Py_ssize_t k = 1; k <= following; ++k) {
        if (i + k >= require(PyObject_Size(lines))) {
            break;
        }
        Ref next = require(Ref::steal(PySequence_GetItem(lines, i + k)));
        append(new_lines, next);
    }
}

// The guarded region.
void insert(PyObject* module, Py_ssize_t following, PyObject* file_path, PyObject* code_to_add,
            PyObject* target_line) {
    // with open(file_path, "r") as file:
    //     lines = file.readlines()
    Ref lines = read_lines(module, file_path);
    Ref new_lines = inserted_lines(module, following, lines.get(), code_to_add, target_line);
    // if not found:
    //     print(...)
    //     return
    if (!new_lines) {
        report_not_found(module, target_line);
        return;
    }
    // <write new_lines to file_path in text mode>
    replace_file(module, file_path, new_lines.get());
}

Ref insertion(const char* function_name, Py_ssize_t following, PyObject* module, PyObject* args,
              PyObject* kwargs) {
    static const char* const parameters[] = {"file_path", "code_to_add", "target_line"};
    const auto bound = bind_arguments(function_name, parameters, args, kwargs);
    returns_unless(
        PyExc_Exception, [&] { insert(module, following, bound[0], bound[1], bound[2]); },
        [&](const Ref& error) { report_error(module, error); });
    return Ref::borrow(Py_None);
}

}  // namespace

Ref inserted_lines(PyObject* module, Py_ssize_t following, PyObject* lines, PyObject* code_to_add,
                   PyObject* target_line) {
    // new_lines = []
    Ref new_lines = new_list({});
    // found = False
    bool found = false;
    // for i, line in enumerate(lines):
    Py_ssize_t next_index = 0;
    for_each(lines, [&](const Ref& line) {
        const Py_ssize_t i = next_index++;
        // new_lines.append(line)
        append(new_lines, line);
        // if target_line in line and not found:
        if (contains(line, target_line) && !found) {
            // following == 0: if line.endswith("\n"): new_lines[-1] = line.rstrip("\n")
            // else: for k in range(1, following + 1): ... new_lines.append(lines[i + k])
            if (following == 0) {
                strip_anchor_line(module, new_lines.get(), line.get());
            } else {
                copy_following(new_lines.get(), lines, i, following);
            }
            // new_lines.append(code_to_add)
            append(new_lines, code_to_add);
            // found = True
            found = true;
        }
    });
    if (!found) {
        new_lines.reset();
    }
    return new_lines;
}

// print("Target line '" + target_line + "' not found in file. Code not added.")
void report_not_found(PyObject* module, PyObject* target_line) {
    Ref message = add(names(module).not_found_head, target_line);
    message = add(message, names(module).not_found_tail);
    call_global(module, names(module).print, {message});
}

// except Exception as e:
//     print("An error occurred: " + str(e))
void report_error(PyObject* module, const Ref& error) {
    const HandledError handled(error);
    Ref detail = require(Ref::steal(PyObject_Str(error.get())));
    Ref message = add(names(module).error_head, detail);
    call_global(module, names(module).print, {message});
}

Ref add_code_after_line(PyObject* module, PyObject* args, PyObject* kwargs) {
    return insertion("add_code_after_line", 0, module, args, kwargs);
}

Ref add_code_after_two_lines(PyObject* module, PyObject* args, PyObject* kwargs) {
    return insertion("add_code_after_two_lines", 1, module, args, kwargs);
}

Ref add_code_after_three_lines(PyObject* module, PyObject* args, PyObject* kwargs) {
    return insertion("add_code_after_three_lines", 3, module, args, kwargs);
}

}  // namespace sorvane::patcher
