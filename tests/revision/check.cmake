# cmake -P: a revision of the shipped interface definition with one method added to the root
# interface, ahead of its others (so that the ids of those after it move), must build through
# -DTINCTA_IDL=... (the library target only; no tests, no examples), and its protocol checksum must
# differ from the shipped definition's. The build folder under CHECK_DIR is kept, so that a rerun
# rebuilds only what changed.
foreach(var SOURCE_DIR SHIPPED_IDL SHIPPED_METHODIDS CHECK_DIR CXX_COMPILER GENERATOR WERROR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)

function(checksum_of methodids out)
  file(STRINGS ${methodids} line REGEX "kProtocolChecksum\\[\\] = \"[0-9A-F]+\"")
  if(NOT line MATCHES "\"([0-9A-F]+)\"")
    message(FATAL_ERROR "no protocol checksum in ${methodids}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

set(root "interface IServer implemented_by service {")
file(READ ${SHIPPED_IDL} shipped)
string(FIND "${shipped}" "${root}" at)
if(at LESS 0)
  message(FATAL_ERROR "${SHIPPED_IDL} has no '${root}'")
endif()
string(REPLACE "${root}" "${root}\n    /// Added by the revision check.\n    void revisionProbe(string note);"
       revision "${shipped}")

# Rewritten only when it changes: an unchanged revision regenerates and rebuilds nothing.
set(idl ${CHECK_DIR}/revision.idl)
set(old "")
if(EXISTS ${idl})
  file(READ ${idl} old)
endif()
if(NOT old STREQUAL revision)
  file(WRITE ${idl} "${revision}")
endif()

set(build ${CHECK_DIR}/build)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=
  -DTINCTA_IDL=${idl}
  -DTINCTA_BUILD_TESTS=OFF
  -DTINCTA_BUILD_EXAMPLES=OFF
  -DTINCTA_WERROR=${WERROR})
run(${CMAKE_COMMAND} --build ${build} --target tincta --parallel 4)

set(methodids ${build}/src/generated/src/methodids.h)
file(STRINGS ${methodids} probe REGEX "kIServer_revisionProbe = ")
if(NOT probe)
  message(FATAL_ERROR "${methodids} has no id for the added method")
endif()
checksum_of(${methodids} revised)
checksum_of(${SHIPPED_METHODIDS} original)
if(revised STREQUAL original)
  message(FATAL_ERROR "the revision's protocol checksum is the shipped one's (${original})")
endif()
message(STATUS "shipped ${original}, revision ${revised}")
