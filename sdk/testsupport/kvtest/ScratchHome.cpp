#include "kvtest/ScratchHome.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kvtest {

namespace {

constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR"};

} // namespace

ScratchHome::ScratchHome(const std::string& name)
{
    const char* base = std::getenv("MARAVEL_TEST_TMP");
    const fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string pattern = (root / (name + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a scratch home under " + root.string());
    m_home = pattern;
    for (const char* variable : kVariables) {
        const char* value = std::getenv(variable);
        m_saved[variable] = value ? std::optional<std::string>(value) : std::nullopt;
        unsetenv(variable);
    }
    setenv("HOME", m_home.c_str(), 1);
    fs::create_directories(documents());
}

ScratchHome::~ScratchHome()
{
    for (const auto& [variable, value] : m_saved) {
        if (value)
            setenv(variable.c_str(), value->c_str(), 1);
        else
            unsetenv(variable.c_str());
    }
    std::error_code ignored;
    fs::remove_all(m_home, ignored);
}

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
