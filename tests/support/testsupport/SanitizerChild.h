#pragma once

// Showing that the sanitizers' suppressions leave our own faults reported: a test program runs
// one of its own tests again as a child process, with a fault named in its environment, and reads
// what the child printed.

#include <string>

namespace testsupport {

// Blocks of our own that nothing points to any more (several, so that no stale copy of one
// pointer on a stack keeps all of them reachable). Reports name this function.
void leakOwnBlocks();

struct ChildRun {
    int status = -1; // exit status, -1 when a signal ended it
    std::string output; // standard output and error
};

// Whether the child failed with a leak report that names leakOwnBlocks.
bool failedWithALeakOfOwnBlocks(const ChildRun& run);

// Runs this program (named `program` in its arguments) again with only the test `test` and
// `variable`=`value` in the child's environment, and waits for it.
ChildRun runTestInChild(const std::string& program, const std::string& test, const std::string& variable,
                        const std::string& value);

} // namespace testsupport
