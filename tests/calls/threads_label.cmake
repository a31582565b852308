# Included by ctest after the discovered tests of calls_connection_tests: every one of them runs
# the runtime's threads.
foreach(test IN LISTS calls_connection_tests_TESTS)
  set_tests_properties("${test}" PROPERTIES LABELS "calls;threads")
endforeach()
