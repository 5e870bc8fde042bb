# Helpers that turn a module folder into a library target and its tests/ folder into a test program.
#
# A module builds every .cpp below its folder (and every .cu when the CUDA back end is on), except
# what lies under a tests/ folder or under a subfolder that is a target of its own (it has a
# CMakeLists.txt). New source files are picked up on the next build.

function(_maravel_collect_sources out dir)
  set(patterns ${dir}/*.cpp ${dir}/*.h ${dir}/*.hpp)
  if(MARAVEL_CUDA)
    list(APPEND patterns ${dir}/*.cu ${dir}/*.cuh)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${patterns})
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  # A subfolder with a CMakeLists.txt of its own is an upper layer with its own target.
  file(GLOB_RECURSE sub_lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  foreach(sub_list ${sub_lists})
    get_filename_component(sub ${sub_list} DIRECTORY)
    if(NOT sub MATCHES "/tests(/|$)")
      set(kept)
      foreach(src ${srcs})
        string(FIND "${src}" "${sub}/" at)
        if(NOT at EQUAL 0)
          list(APPEND kept ${src})
        endif()
      endforeach()
      set(srcs ${kept})
    endif()
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# maravel_module(<target> INCLUDE_ROOT <dir> [PUBLIC_LINK ...] [PRIVATE_LINK ...] [DEFINITIONS ...])
# A static library of the program (or of a platform layer). Headers are included relative to
# INCLUDE_ROOT, so that `libs/rgbd/ntk/utils/debug.h` is `<ntk/utils/debug.h>`.
function(maravel_module target)
  cmake_parse_arguments(M "" "INCLUDE_ROOT" "PUBLIC_LINK;PRIVATE_LINK;DEFINITIONS" ${ARGN})
  _maravel_collect_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${target} STATIC ${srcs})
  if(NOT M_INCLUDE_ROOT)
    message(FATAL_ERROR "maravel_module(${target}): INCLUDE_ROOT is required")
  endif()
  target_include_directories(${target} PUBLIC ${M_INCLUDE_ROOT})
  target_link_libraries(${target} PUBLIC ${M_PUBLIC_LINK} PRIVATE ${M_PRIVATE_LINK})
  if(M_DEFINITIONS)
    target_compile_definitions(${target} PUBLIC ${M_DEFINITIONS})
  endif()
endfunction()

# kv_module(<target> [PUBLIC_LINK ...] [PRIVATE_LINK ...])
# A module of the Kelvora library: a static, position-independent library with hidden symbols.
# The shared library `kelvora` takes every kv module whole; tests link the module directly.
function(kv_module target)
  cmake_parse_arguments(M "" "" "PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  _maravel_collect_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${target} STATIC ${srcs})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    CUDA_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/sdk/include ${PROJECT_SOURCE_DIR}/sdk)
  target_compile_definitions(${target} PRIVATE KV_BUILDING_LIBRARY)
  target_link_libraries(${target} PUBLIC ${M_PUBLIC_LINK} PRIVATE ${M_PRIVATE_LINK})
  set_property(GLOBAL APPEND PROPERTY KV_MODULES ${target})
endfunction()

# maravel_tests(<target> LINK <libs...>)
# One GoogleTest program from every .cpp in the current tests/ folder. Each test case is a CTest
# test. Tests find the shared recorded data through MARAVEL_SHARED_DATA and write below
# MARAVEL_TEST_TMP; Qt runs without a window system. Thread-sanitized builds add the race
# checker's settings.
function(maravel_tests target)
  cmake_parse_arguments(T "" "TIMEOUT" "LINK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${target} ${srcs} ${PROJECT_SOURCE_DIR}/tests/support/test_environment.cpp)
  target_link_libraries(${target} PRIVATE ${T_LINK} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(MARAVEL_SANITIZE STREQUAL "thread")
    # The race checker's settings (tests/race_checker), in every test program.
    target_link_libraries(${target} PRIVATE maravel_race_checker_settings)
  endif()
  target_compile_definitions(${target} PRIVATE
    MARAVEL_TEST_TMP_DIR="${PROJECT_BINARY_DIR}/test-tmp"
    MARAVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MARAVEL_SHARED_DATA="${MARAVEL_SHARED_DATA}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(MARAVEL_SANITIZE)
    # Sanitized code runs several times slower (the race checker up to fifteen times): the limit
    # only keeps a hung test from blocking the run, so it grows with the slow-down.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# maravel_benchmark(<target> SOURCES ... LINK ...): a Google Benchmark program in bench/.
function(maravel_benchmark target)
  cmake_parse_arguments(B "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LINK} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${target} PRIVATE MARAVEL_SHARED_DATA="${MARAVEL_SHARED_DATA}")
endfunction()

# add_subdirectory for each listed folder that has a CMakeLists.txt: folders of the layout that
# hold nothing yet are skipped.
function(maravel_add_existing_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Recorded data shared beside the checkout (see README).
get_filename_component(_shared_default ${PROJECT_SOURCE_DIR}/../shared/data ABSOLUTE)
set(MARAVEL_SHARED_DATA ${_shared_default} CACHE PATH "Folder of shared recorded data")
