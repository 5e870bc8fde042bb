#pragma once

// The entry point of the program library (`libmaravel_program.so`): everything of the `maravel`
// program but its launcher, which loads this library and calls the entry with the command line.
//
// The launcher loads the library with RTLD_LOCAL, so that the program's hundred-odd shared
// libraries (Qt, Kelvora and its dependencies, OpenCV, ...) stay out of the process's global
// scope: every library loaded later (Qt's plug-ins, the OpenGL driver with its LLVM, QML
// plug-ins) resolves each of its symbols against the global scope first, and a global scope of a
// few objects instead of a hundred makes those loads markedly cheaper at start-up. The library
// exports only the entry; what it links from static archives stays inside it.

#define MARAVEL_PROGRAM_EXPORT __attribute__((visibility("default")))

// The entry's symbol name, looked up by the launcher.
#define MARAVEL_PROGRAM_ENTRY "maravel_program_main"

// Exit status of the launcher when the program library cannot be loaded, as a shell reports a
// command it cannot run.
constexpr int kExitProgramNotLoaded = 127;

// Runs the program (`maravel::runProgram`) and returns its exit status.
extern "C" MARAVEL_PROGRAM_EXPORT int maravel_program_main(int argc, char** argv);
