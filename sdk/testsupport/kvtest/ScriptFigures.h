#pragma once

// Runs a comparison script (a shell command line, its error output dropped) and collects the
// "name value" lines it prints, for tests that quote reference figures of another program (Open3D
// through /usr/bin/python3). Empty when the command cannot be run or fails.
//
// Open3D's kernels start one OpenMP thread per CPU by default: on a machine loaded by other
// programs (CTest runs many cases at once) that many threads crawl, one waiting on another, and a
// comparison of a few seconds takes minutes. The script runs on a bounded number of threads
// unless the command sets its own.
#include <cstdio>
#include <map>
#include <string>

namespace kvtest {

constexpr int kFigureScriptThreads = 2;

inline std::map<std::string, double> runFigureScript(const std::string& command)
{
    std::map<std::string, double> figures;
    std::string line = command;
    if (command.find("OMP_NUM_THREADS=") == std::string::npos)
        line = "OMP_NUM_THREADS=" + std::to_string(kFigureScriptThreads) + " " + command;
    FILE* pipe = popen((line + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return figures;
    char text[256];
    char name[64];
    double value = 0.0;
    while (std::fgets(text, sizeof text, pipe))
        if (std::sscanf(text, "%63s %lf", name, &value) == 2)
            figures[name] = value;
    if (pclose(pipe) != 0)
        figures.clear();
    return figures;
}

} // namespace kvtest
