/*
 * Exports runProgram under the unmangled name that MARAVEL_PROGRAM_ENTRY spells.
 */
#include "program_library.h"

#include "program.h"

extern "C" MARAVEL_PROGRAM_EXPORT int maravel_program_main(int argc, char** argv)
{
    return maravel::runProgram(argc, argv);
}
