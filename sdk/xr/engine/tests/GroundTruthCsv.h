#pragma once

// A TUM ground truth as the engine's reference configuration reads it: groundtruth.txt rewritten
// as CSV lines of seconds and the 4x4 camera-to-world matrix row by row, and the private API's
// ground-truth description that names such a file.

#include "base/geometry/Pose3.h"
#include "frames/trajectory/TrajectoryText.h"

#include <json/Json.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace xrenginetest {

// Reads the TUM file at truthPath into truth and writes it as CSV to csvPath; false, with error
// set, when either fails.
inline bool writeGroundTruthCsv(const std::string& truthPath, const std::string& csvPath,
                                std::vector<StampedPose>& truth, std::string& error)
{
    if (!readTrajectoryTextFile(truth, TrajectoryFormat::QuaternionSpace, truthPath, &error))
        return false;
    std::ofstream csv(csvPath);
    for (const StampedPose& s : truth) {
        char field[64];
        std::snprintf(field, sizeof(field), "%.6f", s.timestamp);
        csv << field;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                const double value = r == 3 ? (c == 3 ? 1.0 : 0.0) : c == 3 ? s.pose.m[9 + r] : s.pose.r(r, c);
                std::snprintf(field, sizeof(field), ",%.9g", value);
                csv << field;
            }
        csv << '\n';
    }
    csv.close();
    if (!csv) {
        error = "cannot write " + csvPath;
        return false;
    }
    return true;
}

// {"dataset_groundTruth": the CSV file of the given reference type, its times in seconds and the
// body alignment the identity; "algoDesc_groundTruth": a translation-only alignment without the
// clock-offset search (the solve refines the offset from the first times' difference)}, as JSON
// text.
inline std::string groundTruthDescription(const char* type, const std::string& csvPath)
{
    using kvjson::Json;
    return Json(Json::object{
                    {"dataset_groundTruth", Json(Json::object{{"type", type},
                                                              {"format", "csv"},
                                                              {"ground_truth_path", csvPath},
                                                              {"timestamps_in_seconds", true},
                                                              {"assume_identity_body_alignment", true}})},
                    {"algoDesc_groundTruth",
                     Json(Json::object{{"alignment_switch_3", true}, {"alignment_switch_4", false}})},
                })
        .dump();
}

} // namespace xrenginetest
