#pragma once

// The output of the engine modes client (engine_modes/): one answer a set given to the engine.

#include <Eigen/Geometry>

#include <cmath>
#include <string>
#include <vector>

namespace clienttest {

// One line of the client's output.
struct Answer {
    long index = 0; // the set's index in the recording
    double time = 0;
    // The instant the pose describes, on the set's clock: the time of the image the mode solves
    // the pose from (set by the scoring, from the set's frame).
    double instant = NAN;
    bool tracked = false, good = false;
    bool posed = false, lastPosed = false;
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    double milliseconds = NAN; // the frame call
    double inliers = NAN;      // the call's internal-state snapshot; NaN where the tracker reports none
};

// What a caller read right after enterLostState.
struct LostRead {
    bool seen = false, good = false, posed = false;
};

// The answers of an output file, in order, up to its first line that does not read; lost, when
// given, gets the line written after enterLostState.
std::vector<Answer> readAnswers(const std::string& path, LostRead* lost = nullptr);

} // namespace clienttest
