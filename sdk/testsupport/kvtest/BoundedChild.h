#pragma once

// Running a test case of this test program again in a child process with limits, so that a
// reader that allocates gigabytes or never ends fails its case instead of the whole run, and
// measuring the resident memory that some work adds.

#include <cstdint>
#include <string>

namespace kvtest {

// Whether this build runs under a sanitizer whose shadow memory makes address-space limits and
// resident sizes meaningless.
bool sanitizedBuild();

// Resident memory of this process now, in bytes (from /proc/self/status).
uint64_t residentBytes();
// The most this process has had resident since it began or since the last resetPeakResident.
uint64_t peakResidentBytes();
// Sets the peak back to what is resident now; false where the system does not allow it, and
// peakResidentBytes then still counts from the start of the process.
bool resetPeakResident();

// Runs this test program again with only `testName` (e.g. "Suite.Case") and `variable` set to
// `value` in its environment. The child's address space is limited to this process's own plus
// `extraAddressSpace` bytes (not in sanitized builds) and it is killed after `seconds`. Returns
// its exit status (0: the case passed), or -1 when a signal ended it.
int runTestInBoundedChild(const std::string& testName, const std::string& variable,
                          const std::string& value, uint64_t extraAddressSpace, unsigned seconds);

} // namespace kvtest
