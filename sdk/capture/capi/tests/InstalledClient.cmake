# Installs the library into PREFIX, builds the C program against what was installed (only the
# public headers and the shared library) as C11, and runs it.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                        --component kelvora
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "installing the library failed")
endif()
file(GLOB_RECURSE libraries ${PREFIX}/libkelvora.so)
list(GET libraries 0 library)
get_filename_component(libdir ${library} DIRECTORY)
separate_arguments(client_flags UNIX_COMMAND "${CLIENT_FLAGS}")
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Wpedantic -Werror ${client_flags}
                        -I${PREFIX}/include
                        ${SOURCE} -L${libdir} -lkelvora -lm -Wl,-rpath,${libdir}
                        -o ${PREFIX}/plain_api_client
                RESULT_VARIABLE compiled)
if(NOT compiled EQUAL 0)
  message(FATAL_ERROR "the C program does not build against the installed library")
endif()
execute_process(COMMAND ${PREFIX}/plain_api_client RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the C program failed")
endif()
