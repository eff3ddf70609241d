# Cross-builds the macOS arm64 product on Linux with Zig's clang, which carries the macOS 13
# SDK's headers and libSystem stubs, links Mach-O and signs arm64 executables ad hoc.
#
#   cmake -S . -B build-macos --toolchain cmake/zig-macos-arm64.cmake -DVORLE_ZIG=<zig> ...
#
# scripts/macos-build does all of it, the libraries included. On a Mac, leave this file out
# and build natively with Apple's clang, which targets the running system:
#
#   cmake -S . -B build -DCMAKE_OSX_ARCHITECTURES=arm64 -DCMAKE_OSX_DEPLOYMENT_TARGET=13.0 ...
#
# with the libraries from `bash scripts/deps-build.sh macos-arm64`, which also runs there.

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(VORLE_MACOS_TARGET aarch64-macos.13.0)

# try_compile projects read this file again; the environment carries the choice to them.
if(NOT VORLE_ZIG AND DEFINED ENV{VORLE_ZIG})
  set(VORLE_ZIG $ENV{VORLE_ZIG})
endif()
if(NOT VORLE_ZIG OR NOT EXISTS "${VORLE_ZIG}")
  message(FATAL_ERROR "The macOS cross build needs Zig 0.11.0: pass -DVORLE_ZIG=<path of zig> "
                      "(bash scripts/zig.sh fetches it and prints the path).")
endif()
set(ENV{VORLE_ZIG} "${VORLE_ZIG}")
set(VORLE_ZIG "${VORLE_ZIG}" CACHE FILEPATH "The zig executable that cross-builds for macOS")

# CMake wants one program per tool, so each zig subcommand gets a small script.
set(_wrappers ${CMAKE_BINARY_DIR}/zig-tools)
foreach(_tool cc c++ ar ranlib)
  if(_tool STREQUAL "cc" OR _tool STREQUAL "c++")
    set(_line "exec \"${VORLE_ZIG}\" ${_tool} -target ${VORLE_MACOS_TARGET} \"$@\"")
  else()
    set(_line "exec \"${VORLE_ZIG}\" ${_tool} \"$@\"")
  endif()
  file(WRITE ${_wrappers}/${_tool} "#!/bin/sh\n${_line}\n")
  file(CHMOD ${_wrappers}/${_tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER ${_wrappers}/cc)
set(CMAKE_CXX_COMPILER ${_wrappers}/c++)
set(CMAKE_AR ${_wrappers}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${_wrappers}/ranlib CACHE FILEPATH "" FORCE)

# Zig's linker writes a debug map into every executable, even one built without debug
# information: each object file's full path and modification time. It maps nothing here, and
# it would make every build differ and name the machine's folders; -S leaves it out.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-S")

# Nothing of the build machine may end up in the product.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
