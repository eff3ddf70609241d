# The four libraries the updater links, as imported targets whatever their origin:
# OpenSSL::SSL, OpenSSL::Crypto, CURL::libcurl, EXPAT::EXPAT and utf8proc::utf8proc.
#
# By default they are the static, lean builds that scripts/deps-build.sh makes from Debian's
# sources, found only in VORLE_DEPS_PREFIX: what the tests run is what ships, and nothing
# is taken from the system by accident. VORLE_SYSTEM_DEPS=ON links the system's shared
# libraries instead, for packagers.

option(VORLE_SYSTEM_DEPS "Link the system's shared OpenSSL, libcurl, expat and utf8proc" OFF)
set(VORLE_DEPS_PREFIX "" CACHE PATH
    "Folder that scripts/deps-build.sh printed: the static libraries to link")

find_package(Threads REQUIRED)

if(VORLE_SYSTEM_DEPS)
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(EXPAT REQUIRED)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  add_library(utf8proc::utf8proc INTERFACE IMPORTED)
  target_link_libraries(utf8proc::utf8proc INTERFACE PkgConfig::UTF8PROC)
  return()
endif()

# The project's scripts build the libraries first and name their folder in the environment,
# which wins over a folder an earlier configure remembered: a changed recipe builds elsewhere.
if(DEFINED ENV{VORLE_DEPS_PREFIX} AND NOT "$ENV{VORLE_DEPS_PREFIX}" STREQUAL "")
  set(VORLE_DEPS_PREFIX "$ENV{VORLE_DEPS_PREFIX}" CACHE PATH "" FORCE)
endif()
if(VORLE_DEPS_PREFIX STREQUAL "")
  if(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm64|aarch64)$")
    set(_deps_target macos-arm64)
  else()
    set(_deps_target linux-x86_64)
  endif()
  message(FATAL_ERROR
          "No static libraries were given (VORLE_DEPS_PREFIX). Build them and pass the folder "
          "the script prints:\n"
          "  cmake ... -DVORLE_DEPS_PREFIX=\"$(bash scripts/deps-build.sh ${_deps_target})\"\n"
          "or link the system's shared libraries with -DVORLE_SYSTEM_DEPS=ON.")
endif()
if(NOT EXISTS "${VORLE_DEPS_PREFIX}/.complete")
  message(FATAL_ERROR "VORLE_DEPS_PREFIX '${VORLE_DEPS_PREFIX}' is not a finished build of "
                      "scripts/deps-build.sh.")
endif()

function(vorle_static_dep target file)
  set(_path ${VORLE_DEPS_PREFIX}/lib/${file})
  if(NOT EXISTS ${_path})
    message(FATAL_ERROR "${_path} is missing: rebuild with scripts/deps-build.sh.")
  endif()
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_path}
                        INTERFACE_INCLUDE_DIRECTORIES ${VORLE_DEPS_PREFIX}/include
                        INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

vorle_static_dep(OpenSSL::Crypto libcrypto.a Threads::Threads)
vorle_static_dep(OpenSSL::SSL libssl.a OpenSSL::Crypto)
vorle_static_dep(CURL::libcurl libcurl.a OpenSSL::SSL Threads::Threads)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
vorle_static_dep(EXPAT::EXPAT libexpat.a)
vorle_static_dep(utf8proc::utf8proc libutf8proc.a)
set_property(TARGET utf8proc::utf8proc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
