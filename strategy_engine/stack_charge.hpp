// The C stack that one level of the estimate or the simulator holds, charged
// to the runtime's C recursion counter.
//
// A wheel may call back into the estimate or the simulator. Each such level
// holds the module's frames and the runtime's frames of the wheel call, about
// 1.2 KB of C stack together, while the runtime counts it as one or two units
// of its C recursion limit. Python 3.12 stops at 1500 units, well within a
// 1 MiB thread stack. From 3.13 on, the limit is much larger (10000 on
// Linux: the runtime expects Python-to-Python calls, which take no C stack,
// to make up most of the depth), and re-entry through the module would run a
// 1 MiB stack out (a segfault) before the limit is reached. So each level
// also enters the runtime's recursion guard as many times again as its stack
// is worth on a 1 MiB stack holding the whole limit; the runtime then raises
// its RecursionError in time.
#pragma once

#include "../common/runtime.hpp"

namespace sorvane {

class StackCharge {
public:
#if defined(Py_C_RECURSION_LIMIT)
    // bytes of one level, with a margin; the stack that holds the whole limit
    static constexpr long long level_bytes = 1536;
    static constexpr long long stack_bytes = 1LL << 20;
    static constexpr int extra_units =
        static_cast<int>((level_bytes * Py_C_RECURSION_LIMIT + stack_bytes - 1) / stack_bytes - 1);
#else
    static constexpr int extra_units = 0;
#endif

    // Enters the guard; throws RecursionError when the limit is reached.
    StackCharge() {
        on_failure(
            [this] {
                for (; entered_ < extra_units; ++entered_) {
                    require(Py_EnterRecursiveCall(" while calling a Python object") != 0 ? -1 : 0);
                }
            },
            [this]() noexcept { leave(); });
    }
    StackCharge(const StackCharge&) = delete;
    StackCharge& operator=(const StackCharge&) = delete;
    ~StackCharge() { leave(); }

private:
    void leave() noexcept {
        for (; entered_ > 0; --entered_) {
            Py_LeaveRecursiveCall();
        }
    }

    int entered_ = 0;
};

}  // namespace sorvane
