#pragma once

// A scratch home folder for tests: points HOME and the XDG variables at a fresh folder below
// MARAVEL_TEST_TMP for the lifetime of the object, so that nothing is written into the real home,
// and restores them afterwards. `name` names the folder (made unique).

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

class ScratchHome
{
public:
    explicit ScratchHome(const std::string& name = "home")
    {
        const char* base = std::getenv("MARAVEL_TEST_TMP");
        std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(root);
        std::string pattern = (root / (name + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a scratch home folder");
        m_path = pattern;
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
        setenv("HOME", m_path.c_str(), 1);
    }

    ~ScratchHome()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }

    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::string& path() const { return m_path; }
    std::string documents() const { return m_path + "/Documents"; }

private:
    static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                 "XDG_DATA_DIRS", "XDG_DOCUMENTS_DIR", "TMPDIR"};
    std::string m_path;
    std::map<std::string, std::optional<std::string>> m_saved;
};
