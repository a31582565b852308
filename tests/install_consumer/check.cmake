# cmake -P: install the build tree at TINCTA_BUILD_DIR into a scratch prefix under CHECK_DIR, check
# the libraries' SONAME links, and that each installed public header, included first at C++14,
# stops the compiler with one error that names C++17; then configure, build and run the consumer
# in CONSUMER_SOURCE_DIR against it, once at C++17 and once asking for C++14 (which the package's
# targets must raise). The consumer includes a connection fake of the kind a user's tests write and
# the README's code, which must be the README's own lines (readme_snippets.py, run first). Last,
# the minimal examples in MINIMAL_SOURCE_DIR are built against it as a user would build them.
foreach(var TINCTA_BUILD_DIR CHECK_DIR CONSUMER_SOURCE_DIR MINIMAL_SOURCE_DIR CXX_COMPILER LIBDIR
            SOVERSION PYTHON README)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(prefix ${CHECK_DIR}/prefix)
file(REMOVE_RECURSE ${CHECK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)

run(${PYTHON} ${CONSUMER_SOURCE_DIR}/readme_snippets.py ${README}
  ${CONSUMER_SOURCE_DIR}/readme_snippets.cpp ${CONSUMER_SOURCE_DIR}/CMakeLists.txt)

run(${CMAKE_COMMAND} --install ${TINCTA_BUILD_DIR} --prefix ${prefix})

# A build without CMake at a lower level: whichever public header comes first stops it at once.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*.h)
list(LENGTH headers count)
if(count LESS 20)
  message(FATAL_ERROR "only ${count} public headers installed under ${prefix}/include")
endif()
set(first ${CHECK_DIR}/first-header.cpp)
foreach(header IN LISTS headers)
  file(WRITE ${first} "#include <${header}>\nint main() { return 0; }\n")
  execute_process(
    COMMAND ${CXX_COMPILER} -std=c++14 -fsyntax-only -I${prefix}/include ${first}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  # Diagnostics only ("file:line:column: fatal error: ..."), not the source lines quoted after them.
  string(REGEX MATCHALL "[0-9]: (fatal )?error: [^\n]*" errors "${output}")
  list(LENGTH errors count)
  if(result EQUAL 0 OR NOT count EQUAL 1 OR NOT errors MATCHES "C\\+\\+17")
    message(FATAL_ERROR "<${header}> first at C++14: not one error naming C++17 but:\n${output}")
  endif()
endforeach()

foreach(lib tovi sendra vendaro tincta)
  if(NOT EXISTS ${prefix}/${LIBDIR}/lib${lib}.so.${SOVERSION})
    message(FATAL_ERROR "lib${lib}.so.${SOVERSION} is not installed: no versioned SONAME")
  endif()
endforeach()

foreach(standard 17 14)
  set(build ${CHECK_DIR}/consumer-build-${standard})
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${build}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCONSUMER_CXX_STANDARD=${standard}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
  run(${CMAKE_COMMAND} --build ${build} --parallel 4)
  run(${build}/tincta_consumer)
  run(${build}/tincta_fake_connection)
endforeach()

set(build ${CHECK_DIR}/minimal-build)
run(${CMAKE_COMMAND} -S ${MINIMAL_SOURCE_DIR} -B ${build}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
run(${CMAKE_COMMAND} --build ${build} --parallel 4)
