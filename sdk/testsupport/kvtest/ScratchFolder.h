#pragma once

// A fresh folder for one test below MARAVEL_TEST_TMP (or the system's temporary folder), made
// unique from `name` and removed with everything in it when the object goes.

#include <filesystem>
#include <string>

namespace kvtest {

class ScratchFolder
{
public:
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace kvtest
