#pragma once

// Runs open3d_simplification_compare.py (beside this file) with /usr/bin/python3 and collects the
// "name value" lines it prints, for the simplifier's quality test and its benchmark. Open3D is for
// comparison only; where it is not installed the result is empty.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kvsimplify {

// arguments: the script's mode and its operands (quoted here, so paths may hold blanks but no
// single quote). Empty when the script cannot be run or fails.
inline std::map<std::string, double> runOpen3DSimplification(const std::vector<std::string>& arguments)
{
    std::string command = std::string("/usr/bin/python3 '") + MARAVEL_SOURCE_DIR +
                          "/sdk/xr/engine/tests/open3d_simplification_compare.py'";
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    command += " 2>/dev/null";
    std::map<std::string, double> figures;
    FILE* pipe = popen(command.c_str(), "r");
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

} // namespace kvsimplify
