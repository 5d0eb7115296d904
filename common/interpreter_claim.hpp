// One interpreter at a time per module.
//
// The modules keep process-wide state (the patcher's module object, which
// later imports hand out; the engine's cached `round` and dict watcher) that belongs to one
// interpreter. Isolated sub-interpreters refuse the modules, as they declare that several
// interpreters are not supported; legacy ones (Py_NewInterpreter, the "legacy" configuration) do
// not check that. So the first interpreter whose import completes claims the module: an import in
// any other interpreter fails with ImportError while the claim holds. The claim ends when that
// interpreter ends (an exit callback of the interpreter, run while it still runs, lets the module
// drop its state), and the next interpreter to import the module claims it afresh.
#pragma once

#include <cstdint>

#include "runtime.hpp"

namespace sorvane {

struct InterpreterClaim {
    const char* module_name;
    void (*on_release)() noexcept;  // drops the module's state; the owner still runs
    std::int64_t owner = -1;
};

// Returns when the current interpreter may load the module (it holds the
// claim, or no one does); else throws ImportError.
void check_claim(const InterpreterClaim& claim);

// Claims the module for the current interpreter, once its import completed.
void take_claim(InterpreterClaim& claim);

}  // namespace sorvane
