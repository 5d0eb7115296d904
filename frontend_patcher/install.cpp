// The installation at import: the four edits of the host's front end, all
// made or none.
//
// Each file is read once, whole, as bytes; its text is what open(path, "r")
// would read. The edits are worked out in memory, one after the other on the
// text the previous one left, with the anchors and blocks of the insertion
// operations; an edit whose block the text already holds is skipped, so that
// a front end that holds some blocks gets the missing ones only. Nothing is
// written before every edit has been made. Then each changed file is written
// to a temporary file beside it, and the temporary files replace the files,
// index.html first: a start ended between the two replacements leaves the
// page with its menu entry and form but the script as it was, a state the
// page's script runs in. Where the replacement of scripts.js fails, index.html
// is put back byte for byte from a copy of its old bytes, written before
// anything was replaced.
//
// An edit that cannot be made (its anchor missing, its file unreadable or
// unwritable, no space, a replacement refused) prints its own line as the
// insertion operations do, then one line that names the edits that were not
// made and says that the front end was left as it was. A missing file is a
// front end without that file: its edits each report the missing file, and
// those of the other file are still made.
#include "patcher.hpp"

namespace sorvane::patcher {

namespace {

using Text = PyObject* PatcherState::*;

// An edit as its insertion operation makes it: `following` is 0 for
// add_code_after_line, 1 for add_code_after_two_lines, 3 for
// add_code_after_three_lines.
struct Edit {
    Py_ssize_t following;
    Text block;
    const char* anchor;
};

// 40 blanks ahead of the brindle input.
#define SORVANE_FORTY_BLANKS "                                        "

// The edits of each file, in order: index.html's two, then scripts.js's two.
struct FileEdits {
    Text path;
    Edit edits[2];
};

const FileEdits files[2] = {
    {&PatcherState::file_path_html,
     {{0, &PatcherState::code1, "<option value=\"Quillon\">Quillon</option> "},
      {1, &PatcherState::code2,
       SORVANE_FORTY_BLANKS
       "<input type=\"number\" id=\"brindle_center_input\" name=\"brindle_center\" "
       "placeholder=\"Your lucky number\" min=\"1\" max=\"36\">"}}},
    {&PatcherState::file_path_js,
     {{0, &PatcherState::code3, "toggleOrrinOptions();"},
      {3, &PatcherState::code4, "brindleInput.value = \"\";"}}},
};

#undef SORVANE_FORTY_BLANKS

// One front-end file as the installation sees it.
struct Plan {
    Ref path;      // file_path_html or file_path_js, as bound
    Ref original;  // the bytes read; empty where the file is missing
    Ref text;      // the text, with the edits made so far
    int first;     // the number (1 to 4) of the file's first edit
    bool made[2];  // which of its edits changed the text
};

// text.split("\n") with every piece but the last keeping its "\n", the last
// dropped where empty: the lines that readlines() gives for the text.
Ref split_lines(PyObject* text) {
    Ref lines = new_list({});
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t start = 0;
    while (start < length) {
        Py_ssize_t end = PyUnicode_FindChar(text, '\n', start, length, 1);
        if (end == -2) {
            throw PythonError();
        }
        end = end < 0 ? length : end + 1;
        Ref line = require(Ref::steal(PyUnicode_Substring(text, start, end)));
        append(lines, line);
        start = end;
    }
    return lines;
}

// with open(path, "rb") as file: data = file.read()
// text = io.TextIOWrapper(io.BytesIO(data)).read()  (what open(path, "r") reads)
void read_file(PyObject* module, Plan& plan) {
    Ref file = call_global(module, names(module).open, {plan.path, names(module).mode_rb});
    ClosingBlock block(file, names(module).close);
    Ref data = call_method(file, names(module).read, {});
    block.exit();
    Ref io = require(Ref::steal(PyImport_Import(names(module).io)));
    Ref buffer = call_method(io, names(module).bytes_io, {data});
    Ref wrapper = call_method(io, names(module).text_io_wrapper, {buffer});
    Ref text = call_method(wrapper, names(module).read, {});
    plan.original = data;
    plan.text = text;
}

// "edit 4 (code4" or "edits 1 and 2 (code1 and code2", for the edits `which`
// of the plan's file, then " into <path>)".
Ref edits_named(const Plan& plan, const bool which[2]) {
    const int a = plan.first;
    const int b = plan.first + 1;
    Ref named = which[0] && which[1]
                    ? Ref::steal(PyUnicode_FromFormat("edits %d and %d (code%d and code%d into %S)",
                                                      a, b, a, b, plan.path.get()))
                    : Ref::steal(PyUnicode_FromFormat("edit %d (code%d into %S)", which[0] ? a : b,
                                                      which[0] ? a : b, plan.path.get()));
    return require(std::move(named));
}

// print("Sorvane was not installed: <edits> could not be made; the front end is left as it was.")
void report_not_made(PyObject* module, const Plan& plan, const bool which[2]) {
    Ref named = edits_named(plan, which);
    Ref line = require(Ref::steal(PyUnicode_FromFormat(
        "Sorvane was not installed: %S could not be made; the front end is left as it was.",
        named.get())));
    call_global(module, names(module).print, {line});
}

// The plan's edits made in its text, in order; false where one cannot be
// made, its lines printed.
bool make_edits(PyObject* module, Plan& plan, const FileEdits& file) {
    for (int k = 0; k < 2; ++k) {
        const Edit& edit = file.edits[k];
        Ref block = load_global(module, names(module).*edit.block);
        if (contains(plan.text, block)) {
            continue;
        }
        Ref anchor = require(Ref::steal(PyUnicode_FromString(edit.anchor)));
        Ref lines = split_lines(plan.text.get());
        Ref new_lines =
            inserted_lines(module, edit.following, lines.get(), block.get(), anchor.get());
        if (!new_lines) {
            report_not_found(module, anchor.get());
            const bool which[2] = {k == 0, k == 1};
            report_not_made(module, plan, which);
            return false;
        }
        // text = "".join(new_lines)
        plan.text = require(Ref::steal(PyUnicode_Join(names(module).empty, new_lines.get())));
        plan.made[k] = true;
    }
    return true;
}

// The file of `plan` read and edited; false where an edit cannot be made. A
// missing file has nothing to edit: each of its edits reports it, as an
// insertion operation would.
bool plan_file(PyObject* module, Plan& plan, const FileEdits& file, int first) {
    plan.path = load_global(module, names(module).*file.path);
    plan.first = first;
    plan.made[0] = plan.made[1] = false;
    bool missing = false;
    const bool read = returns_unless(
        PyExc_Exception, [&] { read_file(module, plan); },
        [&](const Ref& error) {
            missing = PyErr_GivenExceptionMatches(error.get(), PyExc_FileNotFoundError) != 0;
            report_error(module, error);
            if (missing) {
                report_error(module, error);
            } else {
                const bool both[2] = {true, true};
                report_not_made(module, plan, both);
            }
        });
    return read ? make_edits(module, plan, file) : missing;
}

bool changed(const Plan& plan) { return plan.made[0] || plan.made[1]; }

// A changed file ready to go in: its new text in a temporary file beside it.
struct Staged {
    Ref real;
    Temporary next;
};

// The new text of `plan` written beside its file; `old`, where asked for,
// gets a copy of the file's old bytes, with which it can be put back.
void stage(PyObject* module, const Plan& plan, Staged& staged, Temporary* old) {
    Ref mode = writable_mode(module, plan.path.get(), staged.real);
    Ref file = staged.next.open(module, staged.real.get(), names(module).mode_x);
    fill_temporary(module, staged.next, file.get(), names(module).write, plan.text.get(),
                   mode.get());
    if (old != nullptr) {
        Ref copy = old->open(module, staged.real.get(), names(module).mode_xb);
        fill_temporary(module, *old, copy.get(), names(module).write, plan.original.get(),
                       mode.get());
    }
}

// os.replace(tmp, real), made again a while where Windows refuses it
void put_in_place(PyObject* module, Temporary& tmp, PyObject* real) {
    os_call_retrying(module, names(module).replace, {tmp.name(), real});
    tmp.keep();
}

// How far a commit got, for its report.
struct Progress {
    const Plan* writing = nullptr;  // the plan whose file is being written or replaced
    bool page_replaced = false;
    bool page_restored = false;
};

// The new texts of the changed files written beside them; where both change,
// also the copy of index.html's old bytes.
void stage_all(PyObject* module, const Plan (&plans)[2], Staged (&staged)[2], Temporary& old_page,
               Progress& progress) {
    const bool both = changed(plans[0]) && changed(plans[1]);
    for (int f = 0; f < 2; ++f) {
        if (changed(plans[f])) {
            progress.writing = &plans[f];
            stage(module, plans[f], staged[f], f == 0 && both ? &old_page : nullptr);
        }
    }
}

// index.html put back from the copy of its old bytes, where it was replaced.
void restore_page(PyObject* module, Staged& page, Temporary& old_page, Progress& progress) {
    if (progress.page_replaced) {
        put_in_place(module, old_page, page.real.get());
        progress.page_restored = true;
    }
}

// The staged files put in place, index.html first; where scripts.js then
// cannot be, index.html goes back.
void replace_all(PyObject* module, const Plan (&plans)[2], Staged (&staged)[2], Temporary& old_page,
                 Progress& progress) {
    if (changed(plans[0])) {
        progress.writing = &plans[0];
        put_in_place(module, staged[0].next, staged[0].real.get());
        progress.page_replaced = true;
    }
    if (changed(plans[1])) {
        progress.writing = &plans[1];
        on_failure([&] { put_in_place(module, staged[1].next, staged[1].real.get()); },
                   [&] { restore_page(module, staged[0], old_page, progress); });
    }
}

// The lines after the error line of a failed commit.
void report_commit_failure(PyObject* module, const Plan (&plans)[2], const Progress& progress) {
    if (progress.writing == nullptr) {
        return;
    }
    if (progress.page_replaced && !progress.page_restored) {
        Ref named = edits_named(plans[1], plans[1].made);
        Ref line = require(Ref::steal(PyUnicode_FromFormat(
            "Sorvane was not fully installed: %S could not be made, and %S could not be put "
            "back as it was.",
            named.get(), plans[0].path.get())));
        call_global(module, names(module).print, {line});
        return;
    }
    report_not_made(module, *progress.writing, progress.writing->made);
}

// The changed files written and put in place, index.html first; false, with
// nothing changed, where the lock was lost before the first replacement.
bool commit(PyObject* module, const Plan (&plans)[2], const LockCheck& still_held) {
    Staged staged[2];
    Temporary old_page;
    Progress progress;
    bool lost = false;
    returns_unless(
        PyExc_Exception,
        [&] {
            stage_all(module, plans, staged, old_page, progress);
            progress.writing = nullptr;
            lost = !still_held();
            if (!lost) {
                replace_all(module, plans, staged, old_page, progress);
            }
        },
        [&](const Ref& error) {
            report_error(module, error);
            report_commit_failure(module, plans, progress);
        });
    return !lost;
}

}  // namespace

void install(PyObject* module) {
    Ref page = load_global(module, names(module).file_path_html);
    Ref script = load_global(module, names(module).file_path_js);
    returns_unless(
        PyExc_Exception,
        [&] {
            with_install_lock(module, page.get(), script.get(),
                              [&](bool locked, const LockCheck& still_held) {
                                  Plan plans[2];
                                  for (int f = 0; f < 2; ++f) {
                                      Ref path = load_global(module, names(module).*files[f].path);
                                      // Under the lock no other edit runs: any temporary file of
                                      // ours is a leftover.
                                      if (locked) {
                                          remove_stale_temporaries(module, path.get());
                                      }
                                  }
                                  if (!plan_file(module, plans[0], files[0], 1) ||
                                      !plan_file(module, plans[1], files[1], 3)) {
                                      return true;
                                  }
                                  if (!changed(plans[0]) && !changed(plans[1])) {
                                      return true;
                                  }
                                  return commit(module, plans, still_held);
                              });
        },
        [&](const Ref& error) { report_error(module, error); });
}

}  // namespace sorvane::patcher
