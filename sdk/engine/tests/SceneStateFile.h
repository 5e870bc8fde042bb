#pragma once

// The tracker state file of the scene tests' trackers: any file holding the word "state".

#include <fstream>
#include <string>

namespace scenetest {

inline bool isStateFile(const std::string& path)
{
    std::ifstream in(path);
    std::string word;
    return (in >> word) && word == "state";
}

} // namespace scenetest
