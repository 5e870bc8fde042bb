// Compiled into every test program: the scratch folder of the build's tests, for code that writes
// below MARAVEL_TEST_TMP. CTest cannot hand a test more than one environment variable through
// test discovery, so the folder is set here (unless the caller chose another one), and made, so
// that a test writing there first finds it.

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

int prepareScratchFolder()
{
    setenv("MARAVEL_TEST_TMP", MARAVEL_TEST_TMP_DIR, 0);
    std::error_code ignored;
    std::filesystem::create_directories(std::getenv("MARAVEL_TEST_TMP"), ignored);
    return 0;
}

const int kScratchFolderReady = prepareScratchFolder();

} // namespace
