# The outside view of the library, in two steps of one test fixture:
#   -DSTEP=install: installs the built library (component kelvora) into a fresh PREFIX;
#   -DSTEP=build:   copies each client folder of CLIENTS (below SOURCE_DIR) to BINARY_DIR/sources
#                   and configures and builds the copy out of tree in BINARY_DIR/<client> with
#                   nothing but find_package(Kelvora) on PREFIX,
#                   then checks that the programs load the library from PREFIX alone.
# CLIENT_FLAGS are compiler flags the clients need as the library was built (sanitizers).

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component kelvora
                  RESULT_VARIABLE installed OUTPUT_QUIET)
  if(NOT installed EQUAL 0)
    message(FATAL_ERROR "installing the library failed")
  endif()
  file(GLOB_RECURSE packages ${PREFIX}/KelvoraConfig.cmake)
  if(NOT packages)
    message(FATAL_ERROR "the prefix holds no Kelvora package")
  endif()
  return()
endif()

if(NOT STEP STREQUAL "build")
  message(FATAL_ERROR "STEP is install or build")
endif()
foreach(client ${CLIENTS})
  set(binary ${BINARY_DIR}/${client})
  # Each folder is built from a copy of itself alone, as a user who copies an example builds it:
  # a file it reaches outside its folder is missing there.
  set(copy ${BINARY_DIR}/sources/${client})
  file(REMOVE_RECURSE ${copy})
  file(MAKE_DIRECTORY ${BINARY_DIR}/sources)
  file(COPY ${SOURCE_DIR}/${client} DESTINATION ${BINARY_DIR}/sources)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${copy} -B ${binary} -G ${GENERATOR}
                          -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=Release
                          -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
                          -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}
                          "-DCMAKE_C_FLAGS=${CLIENT_FLAGS}" "-DCMAKE_CXX_FLAGS=${CLIENT_FLAGS}"
                          "-DCMAKE_EXE_LINKER_FLAGS=${CLIENT_FLAGS}"
                  RESULT_VARIABLE configured OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "${client} does not configure on the installed package:\n${log}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${binary} -j 2
                  RESULT_VARIABLE built OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "${client} does not build on the installed package:\n${log}")
  endif()
  # A program must find the library where it was installed, not in the build tree.
  file(GLOB programs LIST_DIRECTORIES false ${binary}/*)
  foreach(program ${programs})
    if(NOT IS_DIRECTORY ${program} AND NOT program MATCHES "/\\.|\\.(txt|cmake|ninja|log)$")
      execute_process(COMMAND readelf -d ${program} OUTPUT_VARIABLE dynamic ERROR_QUIET
                      RESULT_VARIABLE elf)
      if(elf EQUAL 0 AND dynamic MATCHES "libkelvora")
        string(REGEX MATCH "R(UN)?PATH\\)[^[]*\\[([^]]*)\\]" found "${dynamic}")
        string(REPLACE ":" ";" paths "${CMAKE_MATCH_2}")
        foreach(path ${paths})
          if(NOT path MATCHES "^${PREFIX}/")
            message(FATAL_ERROR "${program} looks for its libraries in ${path}, outside ${PREFIX}")
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
endforeach()

# The version file refuses another major version.
set(probe ${BINARY_DIR}/version_probe)
file(WRITE ${probe}/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.16)\nproject(Probe NONE)\nfind_package(Kelvora 99 REQUIRED)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${probe} -B ${probe}/build -DCMAKE_PREFIX_PATH=${PREFIX}
                RESULT_VARIABLE probed OUTPUT_QUIET ERROR_QUIET)
file(REMOVE_RECURSE ${probe})
if(probed EQUAL 0)
  message(FATAL_ERROR "the installed package accepts a request for version 99")
endif()
