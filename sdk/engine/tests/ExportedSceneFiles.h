#pragma once

// Reading back what the live back end's scene export wrote: text files, the trajectory lines and
// the export transform of "/result.json".

#include "base/geometry/Pose3.h"

#include <json/Json.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace exporttest {

inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pose of 16 row-major matrix values (the last row is not read).
inline Pose3f poseOfRows(const std::vector<double>& rows)
{
    Pose3f pose = Pose3f::identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            pose.r(r, c) = float(rows[size_t(4 * r + c)]);
        pose.m[9 + r] = float(rows[size_t(4 * r + 3)]);
    }
    return pose;
}

// One trajectory line: the time and the 16 matrix values, with the texts of all 17 fields.
struct TrajectoryLine {
    double time = NAN;
    std::vector<double> values;
    std::vector<std::string> fields;
    Pose3f pose() const { return poseOfRows(values); }
};

inline std::vector<TrajectoryLine> readTrajectory(const std::filesystem::path& path)
{
    std::vector<TrajectoryLine> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        TrajectoryLine line;
        std::stringstream fields(text);
        std::string field;
        while (std::getline(fields, field, ','))
            line.fields.push_back(field);
        if (line.fields.size() != 17)
            continue;
        line.time = std::stod(line.fields[0]);
        for (size_t k = 1; k < line.fields.size(); ++k)
            line.values.push_back(std::stod(line.fields[k]));
        lines.push_back(line);
    }
    return lines;
}

// The 16 numbers of "additionalTransformAppliedToFinalMesh" (empty when the file does not parse).
inline std::vector<double> resultTransformRows(const std::filesystem::path& path)
{
    std::string error;
    const kvjson::Json result = kvjson::Json::parse(readText(path), error);
    std::vector<double> rows;
    if (!error.empty())
        return rows;
    for (const kvjson::Json& value : result["additionalTransformAppliedToFinalMesh"].arrayItems())
        rows.push_back(value.numberValue());
    return rows;
}

} // namespace exporttest
