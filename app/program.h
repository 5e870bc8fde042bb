#pragma once

// The program's main function: the single-instance guard, the options, the settings, the
// application and its event loop. Returns the exit status.

namespace maravel {

// The text shown when another instance runs.
constexpr const char* kAlreadyRunning = "An instance of Maravel is already running.";
// Exit status of a second instance and of a command line with switches the parser did not take.
constexpr int kExitAlreadyRunning = 1;
constexpr int kExitBadCommandLine = 2;

int runProgram(int argc, char** argv);

} // namespace maravel
