#pragma once

// The tracker state file of the scene tests' trackers: any file holding the word "state".

#include <fstream>
#include <iterator>
#include <string>

namespace scenetest {

inline bool isStateFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find("state") != std::string::npos;
}

} // namespace scenetest
