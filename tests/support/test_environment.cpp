// Compiled into every test program: the scratch folder of the build's tests, for code that writes
// below MARAVEL_TEST_TMP. CTest cannot hand a test more than one environment variable through
// test discovery, so the folder is set here (unless the caller chose another one).

#include <cstdlib>

namespace {

const int kScratchFolderSet = setenv("MARAVEL_TEST_TMP", MARAVEL_TEST_TMP_DIR, 0);

} // namespace
