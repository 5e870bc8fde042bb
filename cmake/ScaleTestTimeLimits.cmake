# Run by CTest as it reads a test program's cases (a TEST_INCLUDE_FILES script written by
# maravel_scale_test_time_limits, cmake/Modules.cmake): multiplies the time limit of every case in
# the list named MARAVEL_TEST_LIST from MARAVEL_TEST_LIMIT seconds by the load the machine has
# when the run starts, so that a machine busy with other work does not end cases that are only
# slow. The factor is the one-minute load average over the processors, rounded up (1 on an idle
# machine, 5 at a load of 61 to 75 on 15 processors); MARAVEL_TEST_TIME_SCALE (environment, a
# whole number) gives it instead.
set(_maravel_scale 1)
if(NOT "$ENV{MARAVEL_TEST_TIME_SCALE}" STREQUAL "")
  set(_maravel_scale "$ENV{MARAVEL_TEST_TIME_SCALE}")
elseif(EXISTS /proc/loadavg)
  file(READ /proc/loadavg _maravel_load)
  cmake_host_system_information(RESULT _maravel_cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(_maravel_load MATCHES "^([0-9]+)\\.([0-9]+)" AND _maravel_cores GREATER 0)
    # The load rounded up, then to whole multiples of the processors.
    set(_maravel_busy ${CMAKE_MATCH_1})
    if(NOT CMAKE_MATCH_2 MATCHES "^0+$")
      math(EXPR _maravel_busy "${_maravel_busy} + 1")
    endif()
    math(EXPR _maravel_scale "(${_maravel_busy} + ${_maravel_cores} - 1) / ${_maravel_cores}")
  endif()
endif()
if(NOT _maravel_scale MATCHES "^[0-9]+$")
  message(WARNING "MARAVEL_TEST_TIME_SCALE must be a whole number, not \"${_maravel_scale}\": the time limits stay")
elseif(_maravel_scale GREATER 1)
  math(EXPR _maravel_limit "${MARAVEL_TEST_LIMIT} * ${_maravel_scale}")
  foreach(_maravel_test IN LISTS ${MARAVEL_TEST_LIST})
    set_tests_properties("${_maravel_test}" PROPERTIES TIMEOUT ${_maravel_limit})
  endforeach()
endif()
