# What the updater trusts is fixed when the build is configured and compiled into one
# translation unit. Nothing here is read at run time.

set(VORLE_RELEASE_KEYS "" CACHE STRING
    "The two release public keys, 130 hex characters each (uncompressed P-256 point), separated by ';', in rank order")
set(VORLE_DEVELOPMENT_KEY "" CACHE STRING
    "The development public key, 130 hex characters (uncompressed P-256 point)")
# Debian's bundle of public roots is a fair default on Linux; macOS has no such file, and
# its keychain is not what the updater trusts, so a macOS build must name its roots.
if(APPLE)
  set(_roots_default "")
else()
  set(_roots_default /etc/ssl/certs/ca-certificates.crt)
endif()
set(VORLE_TRUSTED_ROOTS "${_roots_default}" CACHE FILEPATH
    "PEM file of the root certificate authorities the release service must chain to")
if(APPLE)
  set(_codesign_default /usr/bin/codesign)
  set(_open_default /usr/bin/open)
else()
  # Linux never runs the macOS tools: the stand-ins built here play them.
  set(_codesign_default ${CMAKE_BINARY_DIR}/stand-ins/codesign)
  set(_open_default ${CMAKE_BINARY_DIR}/stand-ins/open)
endif()
set(VORLE_CODESIGN_TOOL ${_codesign_default} CACHE FILEPATH "Absolute path of the code-signing tool")
set(VORLE_OPEN_TOOL ${_open_default} CACHE FILEPATH "Absolute path of the program that opens an app bundle")

# One string, not a list: a list would put ';' between the lines of the message.
string(CONCAT _how
       "Pass the keys of whoever publishes releases, for example:\n"
       "  cmake -S . -B build -DVORLE_RELEASE_KEYS='<key1>;<key2>' -DVORLE_DEVELOPMENT_KEY=<key>\n"
       "Each key is the 130-hex public key that 'vorle-publish keygen' prints. "
       "To build that tool before any key exists:\n"
       "  cmake -S . -B build-tools -DVORLE_TOOLS_ONLY=ON")

function(vorle_check_key what key)
  string(LENGTH "${key}" _len)
  if(NOT _len EQUAL 130 OR NOT key MATCHES "^04[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${what} must be 130 hex characters starting with 04, got '${key}'.\n${_how}")
  endif()
endfunction()

# The publishing tool is needed before any key exists (it makes them), so it can be built
# alone, trusting nothing; such a build has no updater in it.
if(VORLE_TOOLS_ONLY)
  set(VORLE_KEY1 "")
  set(VORLE_KEY2 "")
  set(VORLE_DEV_KEY "")
  set(VORLE_ROOTS_PEM "")
  set(VORLE_TRUST_SOURCE ${CMAKE_BINARY_DIR}/generated/built_in.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/src/base/built_in.cpp.in ${VORLE_TRUST_SOURCE} @ONLY)
  return()
endif()

list(LENGTH VORLE_RELEASE_KEYS _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "No release keys were given: this build would trust nobody.\n${_how}")
endif()
if(VORLE_DEVELOPMENT_KEY STREQUAL "")
  message(FATAL_ERROR "No development key was given (VORLE_DEVELOPMENT_KEY).\n${_how}")
endif()
if(NOT _count EQUAL 2)
  message(FATAL_ERROR "VORLE_RELEASE_KEYS needs exactly two keys, got ${_count}.\n${_how}")
endif()
list(GET VORLE_RELEASE_KEYS 0 _key1)
list(GET VORLE_RELEASE_KEYS 1 _key2)
vorle_check_key("Release key 1" "${_key1}")
vorle_check_key("Release key 2" "${_key2}")
vorle_check_key("VORLE_DEVELOPMENT_KEY" "${VORLE_DEVELOPMENT_KEY}")
string(TOLOWER "${_key1}" VORLE_KEY1)
string(TOLOWER "${_key2}" VORLE_KEY2)
string(TOLOWER "${VORLE_DEVELOPMENT_KEY}" VORLE_DEV_KEY)

foreach(_tool VORLE_CODESIGN_TOOL VORLE_OPEN_TOOL)
  if(NOT IS_ABSOLUTE "${${_tool}}")
    message(FATAL_ERROR "${_tool} must be an absolute path, got '${${_tool}}'.")
  endif()
endforeach()

if(VORLE_TRUSTED_ROOTS STREQUAL "")
  message(FATAL_ERROR "No trusted roots were given (VORLE_TRUSTED_ROOTS): a product must name the "
                      "roots it trusts. Pass a PEM file of the public root certificate "
                      "authorities, for example -DVORLE_TRUSTED_ROOTS=<folder>/roots.pem.")
endif()
if(NOT EXISTS "${VORLE_TRUSTED_ROOTS}")
  message(FATAL_ERROR "VORLE_TRUSTED_ROOTS '${VORLE_TRUSTED_ROOTS}' does not exist. "
                      "Install the ca-certificates package or pass a PEM file of root certificates.")
endif()
file(READ "${VORLE_TRUSTED_ROOTS}" VORLE_ROOTS_PEM)
if(NOT VORLE_ROOTS_PEM MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "VORLE_TRUSTED_ROOTS '${VORLE_TRUSTED_ROOTS}' holds no PEM certificate.")
endif()

# A build that is not a test build must never trust what tests/ holds.
if(NOT VORLE_BUILD_TESTS)
  file(GLOB _test_keys ${CMAKE_SOURCE_DIR}/tests/keys/*.pub)
  foreach(_file ${_test_keys})
    file(STRINGS ${_file} _test_key LIMIT_COUNT 1)
    string(TOLOWER "${_test_key}" _test_key)
    if(_test_key STREQUAL VORLE_KEY1 OR _test_key STREQUAL VORLE_KEY2 OR _test_key STREQUAL VORLE_DEV_KEY)
      message(FATAL_ERROR "The key in ${_file} is a test key; only a build with -DVORLE_BUILD_TESTS=ON may trust it.")
    endif()
  endforeach()
  # By content, not by path: a copy of a test certificate elsewhere, or one appended to
  # a real root bundle, is still a test root.
  string(REGEX REPLACE "[ \t\r\n]" "" _roots_flat "${VORLE_ROOTS_PEM}")
  file(GLOB _test_pems ${CMAKE_SOURCE_DIR}/tests/pki/*.pem)
  foreach(_file ${_test_pems})
    file(READ ${_file} _pem)
    string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _certs "${_pem}")
    foreach(_cert ${_certs})
      string(REGEX REPLACE "[ \t\r\n]" "" _cert "${_cert}")
      string(FIND "${_roots_flat}" "${_cert}" _at)
      if(NOT _at EQUAL -1)
        message(FATAL_ERROR "${VORLE_TRUSTED_ROOTS} holds the test certificate of ${_file}; "
                            "only a build with -DVORLE_BUILD_TESTS=ON may trust it.")
      endif()
    endforeach()
  endforeach()
endif()

set(VORLE_TRUST_SOURCE ${CMAKE_BINARY_DIR}/generated/built_in.cpp)
configure_file(${CMAKE_SOURCE_DIR}/src/base/built_in.cpp.in ${VORLE_TRUST_SOURCE} @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORLE_TRUSTED_ROOTS})
