// The Windows API for the patcher's sources, without the min and max macros
// that <windows.h> would otherwise define over std::min and std::max.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
