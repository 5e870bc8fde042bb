#pragma once

// Points HOME (and the documents folder) at a fresh folder under the test's scratch folder for
// the object's lifetime, so that "[AppDocuments]" paths land in "<home>/Documents". The previous
// values are put back and the folder removed on destruction.

#include <filesystem>
#include <memory>
#include <string>

class ScratchHome;

namespace kvtest {

class ScratchHome
{
public:
    // `name` names the folder (made unique under the scratch folder).
    explicit ScratchHome(const std::string& name);
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::filesystem::path& home() const { return m_home; }
    std::filesystem::path documents() const { return m_home / "Documents"; }
    // Writes `text` into the documents folder under `fileName`; its full path.
    std::filesystem::path writeDocument(const std::string& fileName, const std::string& text) const;

private:
    std::unique_ptr<::ScratchHome> m_scratch; // the variables and the folder
    std::filesystem::path m_home;
};

} // namespace kvtest
