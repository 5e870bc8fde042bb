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
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CUDA_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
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
