// Whole-file reads and writes in text mode, through the runtime's `open` and
// `os` as the module sees them at the moment of the call.
#include "../common/namespace.hpp"
#include "patcher.hpp"

namespace sorvane::patcher {

namespace {

Ref name(const char* text) { return Ref::steal(PyUnicode_InternFromString(text)); }

// obj.method(*args)
Ref call_method(PyObject* obj, const char* method, std::initializer_list<PyObject*> args) {
    Ref attr_name = name(method);
    if (!attr_name) {
        return {};
    }
    Ref bound = get_attr(obj, attr_name.get());
    if (!bound) {
        return {};
    }
    return call(bound.get(), args);
}

// os.<attr>, or os.path.<attr> when `in_path`, looked up now.
Ref os_function(PyObject* module, const char* attr, bool in_path) {
    Ref os_name = name("os");
    if (!os_name) {
        return {};
    }
    Ref owner = load_global(module, os_name.get());
    if (owner && in_path) {
        Ref path_name = name("path");
        if (!path_name) {
            return {};
        }
        owner = get_attr(owner.get(), path_name.get());
    }
    if (!owner) {
        return {};
    }
    Ref attr_name = name(attr);
    if (!attr_name) {
        return {};
    }
    return get_attr(owner.get(), attr_name.get());
}

Ref os_call(PyObject* module, const char* attr, bool in_path,
            std::initializer_list<PyObject*> args) {
    Ref function = os_function(module, attr, in_path);
    if (!function) {
        return {};
    }
    return call(function.get(), args);
}

Ref open_file(PyObject* module, PyObject* path, const char* mode) {
    Ref open_name = name("open");
    if (!open_name) {
        return {};
    }
    Ref open = load_global(module, open_name.get());
    if (!open) {
        return {};
    }
    Ref mode_text = Ref::steal(PyUnicode_FromString(mode));
    if (!mode_text) {
        return {};
    }
    return call(open.get(), {path, mode_text.get()});
}

// Closes `file` while an exception is pending, as leaving a `with` block
// does: the pending exception stays, or becomes the context of close()'s.
void close_after_error(PyObject* file) {
    PyObject* pending = PyErr_GetRaisedException();
    Ref closed = call_method(file, "close", {});
    if (closed) {
        PyErr_SetRaisedException(pending);
        return;
    }
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetContext(raised, pending);  // steals `pending`
    PyErr_SetRaisedException(raised);
}

// with open(path, "r") as file: return file.<method>()
Ref read_with(PyObject* module, PyObject* path, const char* method) {
    Ref file = open_file(module, path, "r");
    if (!file) {
        return {};
    }
    Ref content = call_method(file.get(), method, {});
    if (!content) {
        close_after_error(file.get());
        return {};
    }
    if (!call_method(file.get(), "close", {})) {
        return {};
    }
    return content;
}

// Opens a new, unused file next to `real` for writing; `tmp` gets its name.
Ref open_temporary(PyObject* module, PyObject* real, Ref& tmp) {
    Ref pid = os_call(module, "getpid", false, {});
    if (!pid) {
        return {};
    }
    constexpr Py_ssize_t attempts = 100;
    for (Py_ssize_t n = 0;; ++n) {
        Ref suffix = Ref::steal(PyUnicode_FromFormat(".%S-%zd.tmp", pid.get(), n));
        if (!suffix) {
            return {};
        }
        if (PyBytes_Check(real)) {
            suffix = os_call(module, "fsencode", false, {suffix.get()});
            if (!suffix) {
                return {};
            }
        }
        tmp = Ref::steal(PyNumber_Add(real, suffix.get()));
        if (!tmp) {
            return {};
        }
        Ref file = open_file(module, tmp.get(), "x");
        if (file || n + 1 == attempts || !PyErr_ExceptionMatches(PyExc_FileExistsError)) {
            return file;
        }
        PyErr_Clear();
    }
}

bool write_and_replace(PyObject* module, PyObject* pieces, PyObject* real, PyObject* tmp,
                       PyObject* file, PyObject* mode) {
    if (!call_method(file, "writelines", {pieces})) {
        close_after_error(file);
        return false;
    }
    return call_method(file, "close", {}) && os_call(module, "chmod", false, {tmp, mode}) &&
           os_call(module, "replace", false, {tmp, real});
}

}  // namespace

Ref read_lines(PyObject* module, PyObject* path) { return read_with(module, path, "readlines"); }

Ref read_text(PyObject* module, PyObject* path) { return read_with(module, path, "read"); }

bool replace_file(PyObject* module, PyObject* path, PyObject* pieces) {
    // A file that cannot be opened for writing as it is fails here with the
    // runtime's own error, as a plain open(path, "w") would; appending
    // nothing leaves it unchanged.
    Ref probe = open_file(module, path, "a");
    if (!probe || !call_method(probe.get(), "close", {})) {
        return false;
    }
    // mode = stat.S_IMODE(os.stat(path).st_mode)
    Ref status = os_call(module, "stat", false, {path});
    if (!status) {
        return false;
    }
    Ref st_mode_name = name("st_mode");
    if (!st_mode_name) {
        return false;
    }
    Ref st_mode = get_attr(status.get(), st_mode_name.get());
    Ref mask = Ref::steal(PyLong_FromLong(07777));
    if (!st_mode || !mask) {
        return false;
    }
    Ref mode = Ref::steal(PyNumber_And(st_mode.get(), mask.get()));
    if (!mode) {
        return false;
    }
    // The temporary file lies beside the file itself, also behind a link, so
    // that the replacement is a rename within one folder.
    Ref real = os_call(module, "realpath", true, {path});
    if (!real) {
        return false;
    }
    Ref tmp;
    Ref file = open_temporary(module, real.get(), tmp);
    if (!file) {
        return false;
    }
    if (write_and_replace(module, pieces, real.get(), tmp.get(), file.get(), mode.get())) {
        return true;
    }
    // The original is untouched; only the temporary file goes. A failure to
    // remove it must not hide the error that stopped the write.
    PyObject* pending = PyErr_GetRaisedException();
    if (!os_call(module, "remove", false, {tmp.get()})) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
    return false;
}

}  // namespace sorvane::patcher
