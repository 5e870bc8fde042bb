/*
 * Wraps the global ScratchHome, which supplies the folder, and adds a Documents subfolder and a
 * helper that writes files into it.
 */
#include "kvtest/ScratchHome.h"

#include "scratch_home.h"

#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kvtest {

ScratchHome::ScratchHome(const std::string& name)
    : m_scratch(std::make_unique<::ScratchHome>(name)), m_home(m_scratch->path())
{
    fs::create_directories(documents());
}

// Defaulted here because unique_ptr can only delete ::ScratchHome where its type is complete.
ScratchHome::~ScratchHome() = default;

fs::path ScratchHome::writeDocument(const std::string& fileName, const std::string& text) const
{
    const fs::path path = documents() / fileName;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

} // namespace kvtest
