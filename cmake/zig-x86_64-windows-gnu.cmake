# Cross-build for 64-bit Windows with zig's clang (the pinned ziglang package of
# requirements/windows-toolchain.txt), target x86_64-windows-gnu: the modules link the
# Universal CRT (api-ms-win-crt-*.dll), as the official CPython for Windows does, and
# libc++ statically, so a .pyd needs no DLL beside it other than the interpreter's and
# the system's.
#   cmake -S . -B build/win_amd64 --toolchain cmake/zig-x86_64-windows-gnu.cmake -DZIG=/path/to/zig ...
# ZIG (or the environment's ZIG, else a zig on PATH) is the zig executable;
# scripts/windows/build.sh passes it and the rest (the target interpreter's headers and
# import library).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

if(NOT ZIG AND DEFINED ENV{ZIG})
  set(ZIG "$ENV{ZIG}")
endif()
if(NOT ZIG)
  find_program(ZIG zig)
endif()
if(NOT ZIG)
  message(FATAL_ERROR "no zig: pass -DZIG=/path/to/zig (the ziglang package's)")
endif()
# The checks CMake compiles in projects of their own get the same zig.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG)

set(CMAKE_C_COMPILER "${ZIG}" cc -target x86_64-windows-gnu)
set(CMAKE_CXX_COMPILER "${ZIG}" c++ -target x86_64-windows-gnu)

# CMake calls the archiver and its index tool as one program each: two small scripts in
# the build folder that run zig's.
foreach(tool ar ranlib)
  set(script "${CMAKE_BINARY_DIR}/zig-tools/${tool}")
  file(CONFIGURE OUTPUT "${script}" CONTENT "#!/bin/sh\nexec \"${ZIG}\" ${tool} \"$@\"\n" @ONLY)
  file(CHMOD "${script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  string(TOUPPER "${tool}" name)
  set(CMAKE_${name} "${script}" CACHE FILEPATH "zig's ${tool}" FORCE)
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
