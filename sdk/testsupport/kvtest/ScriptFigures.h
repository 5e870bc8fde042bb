#pragma once

// Runs a comparison script (a shell command line, its error output dropped) and collects the
// "name value" lines it prints, for tests that quote reference figures of another program (Open3D
// through /usr/bin/python3). Empty when the command cannot be run or fails.

#include <cstdio>
#include <map>
#include <string>

namespace kvtest {

inline std::map<std::string, double> runFigureScript(const std::string& command)
{
    std::map<std::string, double> figures;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return figures;
    char line[256];
    char name[64];
    double value = 0.0;
    while (std::fgets(line, sizeof line, pipe))
        if (std::sscanf(line, "%63s %lf", name, &value) == 2)
            figures[name] = value;
    if (pclose(pipe) != 0)
        figures.clear();
    return figures;
}

} // namespace kvtest
