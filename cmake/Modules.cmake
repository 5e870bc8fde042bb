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
  add_executable(${target} ${srcs})
  set_target_properties(${target} PROPERTIES MARAVEL_TEST_PROGRAM ON)
  # The environment set-up every test program runs, compiled once (the top-level CMakeLists).
  target_link_libraries(${target} PRIVATE maravel_test_environment)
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
  if(MARAVEL_SANITIZE STREQUAL "thread")
    # Sanitized code runs several times slower (the race checker up to fifteen times, the address
    # checker up to ten on recorded data under load): the limit only keeps a hung test from
    # blocking the run, so it grows with the slow-down.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 15")
  elseif(MARAVEL_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 10")
  endif()
  include(GoogleTest)
  # The listing runs when CTest starts; on a loaded machine loading a large test program with its
  # libraries takes far longer than the five seconds CMake allows by default.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  maravel_scale_test_time_limits(${target}_TESTS ${T_TIMEOUT})
  _maravel_drop_debug_name_index(${target})
endfunction()

# maravel_scale_test_time_limits(<list> <seconds>): the cases that gtest_discover_tests listed in
# the variable <list> (its TEST_LIST) get a time limit of <seconds> times the load the machine has
# when CTest starts (cmake/ScaleTestTimeLimits.cmake). Call it after that gtest_discover_tests,
# in the same folder: CTest reads the folder's include files in the order they were added.
function(maravel_scale_test_time_limits list seconds)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${list}_time_limits.cmake")
  file(WRITE "${script}"
       "set(MARAVEL_TEST_LIST [==[${list}]==])\n"
       "set(MARAVEL_TEST_LIMIT ${seconds})\n"
       "include([==[${PROJECT_SOURCE_DIR}/cmake/ScaleTestTimeLimits.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# maravel_benchmark(<target> SOURCES ... LINK ...): a Google Benchmark program in bench/.
function(maravel_benchmark target)
  cmake_parse_arguments(B "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LINK} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${target} PRIVATE MARAVEL_SHARED_DATA="${MARAVEL_SHARED_DATA}")
  _maravel_drop_debug_name_index(${target})
endfunction()

# With split DWARF GCC writes a name index (.debug_gnu_pubnames/pubtypes, no switch turns it off)
# into every object, and the linker copies all of it into each program: about 170 MB of a
# benchmark's 220 MB. A debugger finds the names without it; line tables and the references to
# the .dwo files stay. Applied to the test and benchmark programs.
function(_maravel_drop_debug_name_index target)
  if(MARAVEL_SPLIT_DWARF AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(script ${PROJECT_SOURCE_DIR}/cmake/drop-debug-name-index.ld)
    target_link_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:LINKER:-T,${script}>)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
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

# Recorded data shared beside the checkout (see docs/data.md).
get_filename_component(_shared_default ${PROJECT_SOURCE_DIR}/../shared/data ABSOLUTE)
set(MARAVEL_SHARED_DATA ${_shared_default} CACHE PATH "Folder of shared recorded data")

# ---------------------------------------------------------------------------------------------
# Build cost: unity batches, precompiled headers and light debug information for every target of
# the project, applied once all folders are read (so targets made outside the helpers and links
# added after them count too). `scripts/build-cost` shows what a build spent where.

# Precompiled headers: a target names the third-party headers its translation units really reach
# (maravel_precompile_headers in its folder's CMakeLists), used with MARAVEL_PRECOMPILED_HEADERS
# (docs/build-cost.md: what it saved). The lists below are what the SLAM units include most; a
# target takes those it uses.
set(MARAVEL_PCH_STANDARD_LIBRARY algorithm any array atomic chrono cmath condition_variable
    cstddef cstdint cstring deque functional limits list map memory mutex optional random set
    string thread typeindex unordered_map unordered_set utility vector)
set(MARAVEL_PCH_EIGEN Eigen/Core Eigen/Geometry)

# maravel_precompile_headers(<target> <header>...): headers (as in #include <...>) compiled once
# for the target and included first in each of its C++ translation units. Only third-party
# headers: a change to one of ours would rebuild the whole target; and none that must come after
# another (Qt's OpenGL headers need GLEW's first). A source with options of its own is compiled
# without it, and so is one marked SKIP_PRECOMPILE_HEADERS (a file that must not see a header).
function(maravel_precompile_headers target)
  set_property(TARGET ${target} APPEND PROPERTY MARAVEL_PRECOMPILE_HEADERS ${ARGN})
endfunction()

# maravel_eigen_instantiations(<source>...): sources of the current folder that only instantiate
# Eigen's templates once for the module (its solvers and product kernels, declared extern in our
# headers). Each compiles on its own, in parallel with the batches, and with the tests' line tables
# (MARAVEL_TEST_DEBUG_INFO): full information would describe Eigen's internals, not our code, and
# costs a third of these units' compile time (docs/build-cost.md).
function(maravel_eigen_instantiations)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(MARAVEL_TEST_DEBUG_INFO)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo>>:${MARAVEL_TEST_DEBUG_INFO}>)
  endif()
endfunction()

# maravel_pkg_config_target(<prefix> <module>...): pkg_check_modules(<prefix> REQUIRED IMPORTED_TARGET
# <module>...), with the target PkgConfig::<prefix> the same on every configure. FindPkgConfig moves a
# package's "-isystem DIR" flags (libzmq's give one) into its include folders only on the first
# configure; on later ones the cached flags keep them among the compile options, which changes every
# compile command of the targets that link it, so the second configure rebuilds them. Here DIR is
# always one of the target's (system) include folders and never an option.
function(maravel_pkg_config_target prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  set(target PkgConfig::${prefix})
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT options)
    set(options "")
  endif()
  if(NOT includes)
    set(includes "")
  endif()
  set(kept "")
  set(next_is_dir FALSE)
  foreach(option IN LISTS options)
    if(next_is_dir)
      list(APPEND includes "${option}")
      set(next_is_dir FALSE)
    elseif(option STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${option}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES includes)
  set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_OPTIONS "${kept}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${includes}")
endfunction()

# Targets of a folder and of its subfolders.
function(_maravel_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _maravel_targets_below(below ${sub})
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Absolute paths of the existing (not generated) C++ files of a target, by kind.
function(_maravel_target_files target out_sources out_all)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(sources)
  set(all)
  foreach(src ${srcs})
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx|h|hpp)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src ${src_dir}/${src})
    endif()
    if(NOT EXISTS ${src})
      continue()
    endif()
    list(APPEND all ${src})
    if(src MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND sources ${src})
    endif()
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_all} ${all} PARENT_SCOPE)
endfunction()

# True when a source must be compiled on its own: it has options of its own, is generated, is
# no C++, or is asked to stay out (SKIP_UNITY_BUILD_INCLUSION, e.g. a file whose macros leak).
function(_maravel_keep_alone out target src)
  set(alone FALSE)
  foreach(prop SKIP_UNITY_BUILD_INCLUSION GENERATED HEADER_FILE_ONLY COMPILE_OPTIONS
               COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
    get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${prop})
    if(value)
      set(alone TRUE)
    endif()
  endforeach()
  # Sources written into the build tree (file(GENERATE) is marked GENERATED only once it has run,
  # so a second configure would batch what the first left alone).
  string(FIND "${src}" "${CMAKE_BINARY_DIR}/" in_build)
  if(in_build EQUAL 0)
    set(alone TRUE)
  endif()
  get_source_file_property(language ${src} TARGET_DIRECTORY ${target} LANGUAGE)
  if(language AND NOT language STREQUAL "CXX")
    set(alone TRUE)
  endif()
  # GLEW's header must come before every other OpenGL header of a translation unit.
  file(STRINGS ${src} glew_lines REGEX "include *[\"<]GL/glew\\.h" LIMIT_COUNT 1)
  if(glew_lines)
    set(alone TRUE)
  endif()
  get_target_property(automoc ${target} AUTOMOC)
  if(automoc)
    # Qt's meta-object compiler must still see a file that holds a QObject class or includes
    # its moc output.
    file(STRINGS ${src} qt_lines REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|include *[\"<]moc_|\\.moc[\">]" LIMIT_COUNT 1)
    if(qt_lines)
      set(alone TRUE)
    endif()
  endif()
  set(${out} ${alone} PARENT_SCOPE)
endfunction()

# Unity batches of our own rather than CMake's UNITY_BUILD: a batch includes its sources by paths
# relative to itself, so that checkouts in different folders produce the same batch files and
# share the compiler cache (CMake writes absolute paths).
# The manifest lines of a target for cmake/unity_batches.py: its sources that may share a batch.
function(_maravel_unity_manifest out target shared_sources)
  _maravel_target_files(${target} sources all)
  set(lines)
  set(count 0)
  foreach(src ${sources})
    _maravel_keep_alone(alone ${target} ${src})
    if(NOT alone AND NOT src IN_LIST shared_sources)
      # Names a file brings in through headers of its own target that another header of the
      # target defines differently ("name@header", taken like a using-declaration).
      get_source_file_property(extra ${src} TARGET_DIRECTORY ${target} MARAVEL_UNITY_NAMES)
      if(NOT extra)
        set(extra)
      endif()
      string(REPLACE ";" "," extra "${extra}")
      string(APPEND lines "${src}\t${extra}\n")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  # A target may set its own batch size (MARAVEL_UNITY_BATCH_SIZE): larger batches parse shared
  # headers fewer times, but GCC's time per batch grows with its size.
  get_target_property(size ${target} MARAVEL_UNITY_BATCH_SIZE)
  if(NOT size)
    set(size ${MARAVEL_UNITY_BATCH_SIZE})
  endif()
  if(count LESS 2)
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "@target ${target} ${size}\n${lines}" PARENT_SCOPE)
  endif()
endfunction()

# Writes the batches cmake/unity_batches.py placed for a target and compiles them in place of
# their sources.
function(_maravel_unity_batches target)
  if(NOT DEFINED _maravel_unity_${target}_count)
    return()
  endif()
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(batch_dir ${bin_dir}/${target}_unity)
  set(batch_files)
  math(EXPR last "${_maravel_unity_${target}_count} - 1")
  foreach(index RANGE ${last})
    set(chunk ${_maravel_unity_${target}_${index}})
    list(LENGTH chunk size)
    if(size LESS 2)
      continue()
    endif()
    set(content "/* ${target}: unity batch ${index} (cmake/Modules.cmake) */\n")
    foreach(src ${chunk})
      file(RELATIVE_PATH rel ${batch_dir} ${src})
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    set(batch ${batch_dir}/unity_${index}.cxx)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
    list(APPEND batch_files ${batch})
    set_source_files_properties(${chunk} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  # Batches of an earlier configuration that are gone.
  file(GLOB old_batches ${batch_dir}/unity_*.cxx)
  foreach(old ${old_batches})
    if(NOT old IN_LIST batch_files)
      file(REMOVE ${old})
    endif()
  endforeach()
  if(NOT batch_files)
    return()
  endif()
  target_sources(${target} PRIVATE ${batch_files})
  source_group("Unity batches" FILES ${batch_files})
  # GCC takes every file a batch includes for a header and would warn about each class with a
  # member whose type is in the file's anonymous namespace: sound in a .cpp of its own.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${batch_files} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()

# The precompiled header of a target that lists one (maravel_precompile_headers). Each target
# builds its own: sharing one through REUSE_FROM makes every reusing target wait until the owner
# is built and linked, and a header costs only a few seconds to precompile.
function(_maravel_precompile target)
  get_target_property(headers ${target} MARAVEL_PRECOMPILE_HEADERS)
  if(NOT headers)
    return()
  endif()
  list(REMOVE_DUPLICATES headers)
  _maravel_skip_pch_for_own_options(${target})
  _maravel_precompile_list(${target} ${headers})
endfunction()

# A target's own precompiled header of the given third-party headers (C++ units only).
function(_maravel_precompile_list target)
  set(entries)
  foreach(header ${ARGN})
    list(APPEND entries "$<$<COMPILE_LANGUAGE:CXX>:<${header}>>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${entries})
  _maravel_pch_warnings(${target})
endfunction()

# Headers that every program of a family reaches (the test programs through GoogleTest, the
# benchmarks through Google Benchmark, both through the standard library and Eigen), precompiled
# once per family and reused by all its programs (MARAVEL_SHARED_PRECOMPILED_HEADERS). The owner
# of each is a target of its own that compiles nothing else, so a program waits only for the
# header, not for another program's build. GCC uses a header only where it was precompiled with
# the same code-generation options, so each family has two owners: one for position-independent
# executables and one for the programs Qt makes position-independent code (-fPIC).
set(MARAVEL_PCH_TEST_PROGRAMS ${MARAVEL_PCH_STANDARD_LIBRARY} ${MARAVEL_PCH_EIGEN} gtest/gtest.h)
set(MARAVEL_PCH_BENCHMARKS ${MARAVEL_PCH_STANDARD_LIBRARY} ${MARAVEL_PCH_EIGEN} benchmark/benchmark.h)
set(MARAVEL_PCH_LIBRARIES ${MARAVEL_PCH_STANDARD_LIBRARY} ${MARAVEL_PCH_EIGEN})

# The targets whose usage requirements (include paths, definitions, options) a target's sources
# compile with: those it links, and those their interfaces name, but not what a library links
# only for linking.
function(_maravel_link_closure out target)
  set(seen)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(NOT TARGET ${item})
      # An imported target found in another folder (not visible here): kept unread.
      continue()
    endif()
    if(item STREQUAL target)
      get_target_property(links ${item} LINK_LIBRARIES)
    else()
      get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    endif()
    if(NOT links)
      continue()
    endif()
    foreach(link ${links})
      if(link MATCHES "\\$<")
        continue()
      endif()
      if(TARGET ${link})
        get_target_property(alias ${link} ALIASED_TARGET)
        if(alias)
          set(link ${alias})
        endif()
        list(APPEND pending ${link})
      elseif(link MATCHES "::")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The owner of a family's header (made on first use): compiled with the options the family's
# programs get, linking what gives them their include paths and definitions.
function(_maravel_shared_pch_owner out family pic)
  set(owner maravel_pch_${family})
  if(pic)
    string(APPEND owner _pic)
  endif()
  if(NOT TARGET ${owner})
    set(stub ${CMAKE_BINARY_DIR}/shared-pch/${owner}.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// Compiles the precompiled header of ${owner}; nothing else.\n" @ONLY)
    add_library(${owner} OBJECT ${stub})
    set_source_files_properties(${stub} TARGET_DIRECTORY ${owner} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    if(family MATCHES "modules$")
      target_link_libraries(${owner} PRIVATE Eigen3::Eigen)
      set(headers ${MARAVEL_PCH_LIBRARIES})
      if(family STREQUAL "kv_modules")
        set_target_properties(${owner} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
      endif()
    elseif(family STREQUAL "tests")
      target_link_libraries(${owner} PRIVATE GTest::gtest Eigen3::Eigen)
      set(headers ${MARAVEL_PCH_TEST_PROGRAMS})
      if(MARAVEL_TEST_OPTIMIZATION)
        target_compile_options(${owner} PRIVATE
          $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo>>:${MARAVEL_TEST_OPTIMIZATION}>)
      endif()
    else()
      target_link_libraries(${owner} PRIVATE benchmark::benchmark Eigen3::Eigen)
      set(headers ${MARAVEL_PCH_BENCHMARKS})
    endif()
    if(family MATCHES "modules$")
      # Libraries are position-independent code.
    elseif(pic)
      target_link_libraries(${owner} PRIVATE Qt5::Core)
    else()
      # An object library is compiled as code for a shared library; the programs are executables.
      set_property(TARGET ${owner} PROPERTY POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${owner} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fPIE>)
    endif()
    if(MARAVEL_TEST_DEBUG_INFO AND NOT family MATCHES "modules$")
      target_compile_options(${owner} PRIVATE
        $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo>>:${MARAVEL_TEST_DEBUG_INFO}>)
    endif()
    _maravel_precompile_list(${owner} ${headers})
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

# GCC silently parses the headers again when it cannot use the precompiled one (e.g. options
# that differ): say so. Clang: ccache reuses what was compiled on a header only when the header
# holds no time stamp.
function(_maravel_pch_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endfunction()

# Sources with options of their own (e.g. instruction sets) cannot use a target's header.
function(_maravel_skip_pch_for_own_options target)
  _maravel_target_files(${target} sources all)
  foreach(src ${sources})
    if(src MATCHES "_unity/unity_[0-9]+\\.cxx$")
      continue()
    endif()
    foreach(prop COMPILE_OPTIONS COMPILE_FLAGS COMPILE_DEFINITIONS)
      get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${prop})
      if(value)
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# A test program, benchmark or library takes its family's header, unless it lists headers of
# its own (with MARAVEL_PRECOMPILED_HEADERS) or compiles with options the header was not made with.
function(_maravel_use_shared_pch target family)
  get_target_property(own ${target} MARAVEL_PRECOMPILE_HEADERS)
  if(own AND MARAVEL_PRECOMPILED_HEADERS)
    return()
  endif()
  _maravel_link_closure(closure ${target})
  set(pic FALSE)
  if(NOT family MATCHES "modules$")
    # A program's header holds its test or benchmark library's.
    if((family STREQUAL "tests" AND NOT "GTest::gtest" IN_LIST closure) OR
       (family STREQUAL "benchmarks" AND NOT "benchmark::benchmark" IN_LIST closure))
      return()
    endif()
    foreach(item ${closure})
      if(TARGET ${item})
        get_target_property(options ${item} INTERFACE_COMPILE_OPTIONS)
        if(options AND "-fPIC" IN_LIST options)
          set(pic TRUE)
        endif()
      endif()
    endforeach()
  endif()
  _maravel_shared_pch_owner(owner ${family} ${pic})
  # Options and definitions that change what the shared headers compile to (OpenMP, instruction
  # sets, language switches, the libraries' own configuration macros): a program with any of
  # them, from itself or a library it links, parses the headers itself (what the owner links
  # gives the owner the same).
  _maravel_link_closure(owner_closure ${owner})
  if(family STREQUAL "tests")
    set(macros "EIGEN_|_GLIBCXX|GTEST_|_OPENMP|__")
  elseif(family MATCHES "modules$")
    set(macros "EIGEN_|_GLIBCXX|_OPENMP|__")
  else()
    set(macros "EIGEN_|_GLIBCXX|BENCHMARK_|_OPENMP|__")
  endif()
  foreach(item ${target} ${closure})
    if(item IN_LIST owner_closure)
      continue()
    endif()
    if(NOT TARGET ${item})
      # Found by one folder, so not readable here: pkg-config's libraries give include paths,
      # OpenMP's defines _OPENMP, which the headers test.
      if(item MATCHES "^OpenMP::")
        return()
      endif()
      continue()
    endif()
    set(props INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS)
    if(item STREQUAL target)
      list(APPEND props COMPILE_OPTIONS COMPILE_DEFINITIONS)
    endif()
    foreach(prop ${props})
      get_target_property(values ${item} ${prop})
      if(NOT values)
        continue()
      endif()
      foreach(value ${values})
        if(prop MATCHES "OPTIONS$" AND value MATCHES "(^|[:; >])-(fopenmp|m[a-z0-9]|fno-exceptions|fno-rtti|ffast-math|funsafe-math|fsigned-char|funsigned-char|std=|U|include)")
          return()
        endif()
        if(prop MATCHES "OPTIONS$" AND NOT value MATCHES "(^|[:; >])-D")
          continue()
        endif()
        if(value MATCHES "(^|[:; >])(-D)?(${macros})")
          return()
        endif()
      endforeach()
    endforeach()
  endforeach()
  _maravel_skip_pch_for_own_options(${target})
  # Should GCC still refuse the header, it warns and parses the headers itself: their include
  # paths must be there.
  target_link_libraries(${target} PRIVATE Eigen3::Eigen)
  target_precompile_headers(${target} REUSE_FROM ${owner})
  _maravel_pch_warnings(${target})
endfunction()

function(_maravel_tune_build)
  _maravel_targets_below(all_targets ${PROJECT_SOURCE_DIR})
  # Our own targets that compile something.
  set(targets)
  foreach(target ${all_targets})
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       AND NOT imported)
      list(APPEND targets ${target})
    endif()
  endforeach()
  # Sources that two targets of one folder share keep their own object: source properties belong
  # to the folder, so one target cannot batch them alone.
  set(listed)
  set(shared)
  foreach(target ${targets})
    get_target_property(dir ${target} SOURCE_DIR)
    _maravel_target_files(${target} sources all)
    foreach(src ${sources})
      if("${dir}|${src}" IN_LIST listed)
        list(APPEND shared ${src})
      else()
        list(APPEND listed "${dir}|${src}")
      endif()
    endforeach()
  endforeach()
  # A test program that records full allocation stacks compiles its own environment set-up.
  foreach(target ${targets})
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if("maravel_test_environment" IN_LIST links AND "MARAVEL_SANITIZER_FULL_STACKS" IN_LIST definitions)
      list(REMOVE_ITEM links maravel_test_environment)
      set_property(TARGET ${target} PROPERTY LINK_LIBRARIES ${links})
      set(environment ${PROJECT_SOURCE_DIR}/tests/support/test_environment.cpp)
      target_sources(${target} PRIVATE ${environment})
      set_source_files_properties(${environment} TARGET_DIRECTORY ${target} PROPERTIES
        SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  if(MARAVEL_UNITY_BUILD)
    # One run of the placement for all targets: it reads every batchable source once.
    if(NOT MARAVEL_PYTHON3)
      message(FATAL_ERROR "Unity batches need python3 (scripts/setup installs it), or -DMARAVEL_UNITY_BUILD=OFF")
    endif()
    set(manifest)
    foreach(target ${targets})
      _maravel_unity_manifest(lines ${target} "${shared}")
      string(APPEND manifest "${lines}")
    endforeach()
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/cmake/unity_batches.py)
    set(unity_dir ${CMAKE_BINARY_DIR}/unity-batches)
    file(CONFIGURE OUTPUT ${unity_dir}/manifest.txt CONTENT "${manifest}" @ONLY)
    execute_process(
      COMMAND ${MARAVEL_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/unity_batches.py
              ${unity_dir}/manifest.txt ${unity_dir}/batches.cmake
      RESULT_VARIABLE placed)
    if(NOT placed EQUAL 0)
      message(FATAL_ERROR "cmake/unity_batches.py failed (${placed})")
    endif()
    include(${unity_dir}/batches.cmake)
  endif()
  foreach(target ${targets})
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    get_target_property(type ${target} TYPE)
    get_target_property(test_program ${target} MARAVEL_TEST_PROGRAM)
    if(NOT test_program AND type STREQUAL "EXECUTABLE" AND "/${rel}/" MATCHES "/[^/]+/tests/")
      # Test programs made without maravel_tests.
      set(test_program ON)
    endif()
    if(MARAVEL_SANITIZE STREQUAL "address" AND type STREQUAL "EXECUTABLE"
       AND (test_program OR (NOT MARAVEL_FUZZ AND "/${rel}/" MATCHES "/fuzz/")))
      # The sanitizers' settings (tests/sanitizers), in every program that CTest runs.
      target_link_libraries(${target} PRIVATE maravel_sanitizer_settings)
    endif()
    if(MARAVEL_TEST_DEBUG_INFO AND ("/${rel}/" MATCHES "/(tests|testsupport|bench|fuzz)/" OR test_program))
      # Tests, their support and benchmarks: line tables are enough for a backtrace.
      target_compile_options(${target} PRIVATE
        $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo>>:${MARAVEL_TEST_DEBUG_INFO}>)
    endif()
    if(MARAVEL_TEST_OPTIMIZATION AND test_program)
      # The test programs of the modules (not the test support, its tools or the benchmarks).
      target_compile_options(${target} PRIVATE
        $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo>>:${MARAVEL_TEST_OPTIMIZATION}>)
    endif()
    if(MARAVEL_UNITY_BUILD)
      _maravel_unity_batches(${target})
    endif()
    if(MARAVEL_PRECOMPILED_HEADERS)
      _maravel_precompile(${target})
    endif()
    if(MARAVEL_SHARED_PRECOMPILED_HEADERS AND type STREQUAL "EXECUTABLE")
      if(test_program)
        _maravel_use_shared_pch(${target} tests)
      elseif("/${rel}/" MATCHES "/bench/")
        _maravel_use_shared_pch(${target} benchmarks)
      endif()
    endif()
    if(MARAVEL_LIBRARY_PRECOMPILED_HEADERS AND type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT "/${rel}/" MATCHES "/(tests|testsupport|bench|fuzz)/" AND NOT target MATCHES "^(maravel_pch_|fuzz_)")
      get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
      if(visibility STREQUAL "hidden")
        _maravel_use_shared_pch(${target} kv_modules)
      else()
        _maravel_use_shared_pch(${target} modules)
      endif()
    endif()
  endforeach()
endfunction()

if(CMAKE_CURRENT_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  cmake_language(DEFER CALL _maravel_tune_build)
endif()
