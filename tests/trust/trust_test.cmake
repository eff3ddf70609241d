# Configures product builds (VORLE_BUILD_TESTS off) of SOURCE under WORK and checks that
# each one that must be refused stops with its message, and that a proper one passes.
cmake_minimum_required(VERSION 3.25)

# Well-formed keys that are no test key (trust.cmake judges only their form).
string(REPEAT "11" 64 _fill)
set(KEY_A "04${_fill}")
string(REPEAT "22" 64 _fill)
set(KEY_B "04${_fill}")
string(REPEAT "33" 64 _fill)
set(KEY_DEV "04${_fill}")
file(STRINGS ${SOURCE}/tests/keys/release1.pub TEST_KEY LIMIT_COUNT 1)
string(TOUPPER "${TEST_KEY}" TEST_KEY_UPPER)
set(SYSTEM_ROOTS /etc/ssl/certs/ca-certificates.crt)

# A test root copied out of the tree and appended to another certificate.
file(MAKE_DIRECTORY ${WORK})
file(READ ${SOURCE}/tests/pki/localhost.pem _leaf)
file(READ ${SOURCE}/tests/pki/ca.pem _ca)
file(WRITE ${WORK}/mixed-roots.pem "${_leaf}\n${_ca}")

set(failures 0)
# configure(<name> <expected text or "ok"> <cmake arguments>...)
function(configure name expected)
  set(build ${WORK}/${name})
  file(REMOVE_RECURSE ${build})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -DCMAKE_CXX_COMPILER=${COMPILER}
                          -DVORLE_BUILD_TESTS=OFF -DVORLE_SYSTEM_DEPS=${SYSTEM_DEPS}
                          -DVORLE_DEPS_PREFIX=${DEPS_PREFIX} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: configuring failed:\n${out}")
    endif()
  else()
    # The message is wrapped to the terminal: compare with white space runs as one blank.
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
    string(FIND "${flat}" "${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected a refusal with '${expected}', got status ${rc}:\n${out}")
    endif()
  endif()
  file(REMOVE_RECURSE ${build})
endfunction()

configure(no-keys "for example: cmake -S . -B build -DVORLE_RELEASE_KEYS='<key1>;<key2>' -DVORLE_DEVELOPMENT_KEY=<key> Each")
configure(no-development-key "No development key was given"
          "-DVORLE_RELEASE_KEYS=${KEY_A}\;${KEY_B}")
configure(one-release-key "needs exactly two keys"
          "-DVORLE_RELEASE_KEYS=${KEY_A}" -DVORLE_DEVELOPMENT_KEY=${KEY_DEV})
configure(test-release-key "is a test key"
          "-DVORLE_RELEASE_KEYS=${KEY_A}\;${TEST_KEY_UPPER}" -DVORLE_DEVELOPMENT_KEY=${KEY_DEV})
configure(test-development-key "is a test key"
          "-DVORLE_RELEASE_KEYS=${KEY_A}\;${KEY_B}" -DVORLE_DEVELOPMENT_KEY=${TEST_KEY})
configure(test-root-in-tree "holds the test certificate"
          "-DVORLE_RELEASE_KEYS=${KEY_A}\;${KEY_B}" -DVORLE_DEVELOPMENT_KEY=${KEY_DEV}
          -DVORLE_TRUSTED_ROOTS=${SOURCE}/tests/pki/ca.pem)
configure(test-root-copied "holds the test certificate"
          "-DVORLE_RELEASE_KEYS=${KEY_A}\;${KEY_B}" -DVORLE_DEVELOPMENT_KEY=${KEY_DEV}
          -DVORLE_TRUSTED_ROOTS=${WORK}/mixed-roots.pem)
if(EXISTS ${SYSTEM_ROOTS})
  configure(product ok "-DVORLE_RELEASE_KEYS=${KEY_A}\;${KEY_B}" -DVORLE_DEVELOPMENT_KEY=${KEY_DEV}
            -DVORLE_TRUSTED_ROOTS=${SYSTEM_ROOTS})
endif()
