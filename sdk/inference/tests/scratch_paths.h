#pragma once

// Scratch paths of the inference tests: below the test environment's folder (MARAVEL_TEST_TMP)
// and named for this process, so that two runs of these tests side by side (CTest runs the cases
// of one program in processes of their own; the whole-program script runs a program under several
// seeds at once) never write into, or remove, a folder the other one uses. What a path names is
// removed when the process exits normally.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace inferencetest {

class ScratchSweep
{
public:
    ~ScratchSweep()
    {
        std::error_code ignored;
        for (const std::filesystem::path& path : m_paths)
            std::filesystem::remove_all(path, ignored);
    }
    void add(const std::filesystem::path& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths.push_back(path);
    }

private:
    std::mutex m_mutex;
    std::vector<std::filesystem::path> m_paths;
};

inline std::filesystem::path scratchPath(const std::string& name)
{
    static ScratchSweep sweep;
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const std::filesystem::path folder = root && *root ? root : MARAVEL_TEST_TMP_DIR;
    const std::filesystem::path path = folder / (std::to_string(::getpid()) + "_" + name);
    sweep.add(path);
    return path;
}

} // namespace inferencetest
