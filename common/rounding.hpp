// round2: the runtime's round(x, 2). Integers come back unchanged, reals are
// rounded by their exact binary value with ties to even, any other number
// through its own __round__.
#pragma once

#include "pyref.hpp"

namespace sorvane {

Ref round2(PyObject* x);

}  // namespace sorvane
