# Build options shared by every target.

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers are cached only with these sloppiness settings: ccache cannot see the
  # definitions and time macros a header was precompiled with, nor trust a header's time stamps.
  set(_ccache env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CUDA_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Build cost (see docs/build-cost.md and cmake/Modules.cmake). Unity batches: the sources of a
# target are compiled in batches, each one translation unit, so that shared headers are parsed once
# per batch (placed by cmake/unity_batches.py). Names in anonymous namespaces and file-static names
# must be distinct across the files of a target; a source that cannot share a batch gets
# SKIP_UNITY_BUILD_INCLUSION.
option(MARAVEL_UNITY_BUILD "Compile the sources of each target in unity batches" ON)
set(MARAVEL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch (a target may set its own)")
# The batches are placed by cmake/unity_batches.py.
find_program(MARAVEL_PYTHON3 python3)
# Precompiled headers of the third-party headers a target's units reach (cmake/Modules.cmake,
# maravel_precompile_headers), for the targets that list them. Off: measured back to back, the one
# target that lists them (kv_slam) saved 5-10 % in three runs and lost 7 % in a fourth
# (docs/build-cost.md).
option(MARAVEL_PRECOMPILED_HEADERS "Precompile the third-party headers the targets list" OFF)
# One precompiled header for all test programs (the standard library, Eigen and GoogleTest) and
# one for all benchmarks (with Google Benchmark): each program parsed them whole before
# (docs/build-cost.md).
option(MARAVEL_SHARED_PRECOMPILED_HEADERS "Precompile the headers every test program and benchmark reaches" ON)
option(MARAVEL_LIBRARY_PRECOMPILED_HEADERS "Precompile the standard library and Eigen once for the libraries" OFF)

# Debug information in RelWithDebInfo: line tables (-g1: the file, line and function of each
# instruction, enough for backtraces, sanitizer reports and profilers) for every target, written
# beside each object (split DWARF) rather than copied into every archive and program that links it.
# Full information (types, locals, inlined frames' variables) for a debugging session is
# MARAVEL_FULL_DEBUG_INFO=ON, for the libraries and the program; tests, benchmarks and the library
# sources that only instantiate Eigen's templates (maravel_eigen_instantiations in
# cmake/Modules.cmake) keep MARAVEL_TEST_DEBUG_INFO (empty: as the libraries). Full information
# costs about 15 % more CPU of a cold build and doubles the build folder (docs/build-cost.md).
option(MARAVEL_FULL_DEBUG_INFO "Full debug information for the libraries and the program in RelWithDebInfo (default: line tables)" OFF)
option(MARAVEL_SPLIT_DWARF "Keep debug information in .dwo files beside the objects" ON)
set(MARAVEL_TEST_DEBUG_INFO "-g1" CACHE STRING
    "Debug information option of tests, benchmarks and Eigen's instantiations in RelWithDebInfo (empty: as the libraries)")
if(NOT MARAVEL_FULL_DEBUG_INFO)
  # After CMake's -g of RelWithDebInfo on the command line, so it is the level that counts.
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<CONFIG:RelWithDebInfo>>:-g1>)
endif()
# Optimisation level of the test programs' own sources in RelWithDebInfo (empty: the libraries'
# -O2): -Og compiles the test units in 65 % of the CPU of -O2, -O1 in 79 % (docs/build-cost.md).
# Libraries, test support and benchmarks keep -O2: a program's copy of an inline function or
# template can serve the libraries it links, and benchmarks time what users run.
set(MARAVEL_TEST_OPTIMIZATION "-Og" CACHE STRING
    "Optimisation option of the test programs in RelWithDebInfo (empty: as the libraries)")
if(MARAVEL_SPLIT_DWARF)
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<CONFIG:RelWithDebInfo,Debug>>:-gsplit-dwarf>)
endif()

# GCC's garbage collector: by default it collects each time its heap has grown by the share GCC
# picks from the machine's memory, and the Eigen-heavy units spend about a tenth of their time
# collecting. Collecting after the heap has grown fivefold takes 10-15 % off their compile time for
# 10-15 % more memory per compiler; the code is the same (docs/build-cost.md). Empty: GCC's default.
set(MARAVEL_GCC_COLLECTOR "--param=ggc-min-expand=400" CACHE STRING
    "GCC garbage collector option of every C++ unit (empty: GCC's default)")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND MARAVEL_GCC_COLLECTOR)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${MARAVEL_GCC_COLLECTOR}>)
endif()

# The linker: LLVM's lld links a test program in a third of the CPU GNU ld takes (the same
# sections; docs/build-cost.md). Empty: the compiler's default linker.
set(MARAVEL_LINKER "lld" CACHE STRING "Linker of the C and C++ programs and libraries (empty: the default)")
if(MARAVEL_LINKER)
  add_link_options($<$<LINK_LANGUAGE:C,CXX>:-fuse-ld=${MARAVEL_LINKER}>)
endif()

add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:CXX>:-Wformat=2>
  $<$<COMPILE_LANGUAGE:CXX>:-Wformat-security>)

# MARAVEL_SANITIZE: empty, "address" (ASan with UBSan) or "thread" (TSan).
set(MARAVEL_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE MARAVEL_SANITIZE PROPERTY STRINGS "" address thread)
if(MARAVEL_SANITIZE STREQUAL "address")
  # Every report stops the program, so that it fails its test instead of scrolling past.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Eigen allocates its aligned storage with its own over-allocating scheme when it sees
  # AddressSanitizer, and with plain malloc otherwise. Debian's Ceres is built without it, and
  # Eigen matrices pass between it and us (a cost function's matrices, the gradient checker's
  # results, the covariance's blocks), so each side would free what the other allocated its own
  # way. Both sides use malloc: the sanitizer's allocator returns 16-byte aligned blocks, as
  # glibc's does.
  add_compile_definitions(EIGEN_MALLOC_ALREADY_ALIGNED=1)
elseif(MARAVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MARAVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MARAVEL_SANITIZE must be empty, address or thread")
endif()

# CUDA back end of the GPU fusion: on when nvcc is found, can be switched off.
include(CheckLanguage)
check_language(CUDA)
if(CMAKE_CUDA_COMPILER)
  set(_cuda_default ON)
else()
  set(_cuda_default OFF)
endif()
option(MARAVEL_CUDA "Build the CUDA back end of the GPU fusion" ${_cuda_default})
if(MARAVEL_CUDA)
  if(NOT CMAKE_CUDA_COMPILER)
    message(FATAL_ERROR "MARAVEL_CUDA is on but no CUDA compiler was found")
  endif()
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES 75)
  endif()
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  message(STATUS "CUDA back end: on (${CMAKE_CUDA_COMPILER})")
else()
  message(STATUS "CUDA back end: off")
endif()

# MARAVEL_FUZZ: build the fuzz targets (fuzz/) as libFuzzer programs, everything instrumented for
# coverage with ASan and UBSan. Needs clang (CC=clang CXX=clang++; see fuzz/run).
option(MARAVEL_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)
if(MARAVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MARAVEL_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
