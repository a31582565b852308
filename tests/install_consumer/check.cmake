# cmake -P: install the build tree at TINCTA_BUILD_DIR into a scratch prefix under CHECK_DIR, check
# the libraries' SONAME links, then configure, build and run the consumer in CONSUMER_SOURCE_DIR
# against it, once at C++17 and once asking for C++14 (which the package's targets must raise).
# The consumer includes a connection fake of the kind a user's tests write. Last, the minimal
# examples in MINIMAL_SOURCE_DIR are built against it as a user would build them.
foreach(var TINCTA_BUILD_DIR CHECK_DIR CONSUMER_SOURCE_DIR MINIMAL_SOURCE_DIR CXX_COMPILER LIBDIR
            SOVERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(prefix ${CHECK_DIR}/prefix)
file(REMOVE_RECURSE ${CHECK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${TINCTA_BUILD_DIR} --prefix ${prefix})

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
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/tincta_consumer)
  run(${build}/tincta_fake_connection)
endforeach()

set(build ${CHECK_DIR}/minimal-build)
run(${CMAKE_COMMAND} -S ${MINIMAL_SOURCE_DIR} -B ${build}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
run(${CMAKE_COMMAND} --build ${build})
