#pragma once

// Runs open3d_simplification_compare.py (beside this file) with /usr/bin/python3 and collects the
// "name value" lines it prints, for the simplifier's quality test and its benchmark. Open3D is for
// comparison only; where it is not installed the result is empty.

#include "kvtest/ScriptFigures.h"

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
    return kvtest::runFigureScript(command);
}

} // namespace kvsimplify
