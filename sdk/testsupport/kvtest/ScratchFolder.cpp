/*
 * Makes a uniquely named folder with mkdtemp under a root that is created first if missing, and
 * deletes the whole tree in the destructor.
 */
#include "kvtest/ScratchFolder.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kvtest {

ScratchFolder::ScratchFolder(const std::string& name)
{
    const char* base = std::getenv("MARAVEL_TEST_TMP");
    const std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string pattern = (root / (name + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a scratch folder below " + root.string());
    m_path = pattern;
}

ScratchFolder::~ScratchFolder()
{
    // Given an error code, remove_all reports a failed deletion there instead of throwing out of
    // the destructor.
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

} // namespace kvtest
