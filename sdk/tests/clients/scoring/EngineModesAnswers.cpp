/*
 * Parses the text output of the engine modes client one line at a time. Lines marked as lost fill
 * the caller's LostRead, and the others become an Answer each through readPose, which takes its
 * words from the same stream, so fields must be read in the order they stand on the line.
 */
#include "EngineModesAnswers.h"

#include <fstream>
#include <sstream>

namespace clienttest {

namespace {

// Seven numbers "tx ty tz qx qy qz qw", or "nan" seven times for no pose.
bool readPose(std::istringstream& in, bool& posed, Eigen::Isometry3d& pose)
{
    std::string words[7];
    for (std::string& w : words)
        if (!(in >> w))
            return false;
    // All seven words are taken before this test, so the stream stands at the next field even
    // without a pose, and pose keeps its former value.
    posed = words[0] != "nan";
    if (!posed)
        return true;
    double v[7];
    for (int i = 0; i < 7; ++i)
        v[i] = std::stod(words[i]);
    // Eigen's constructor takes w first, while the line has it last.
    pose.linear() = Eigen::Quaterniond(v[6], v[3], v[4], v[5]).normalized().toRotationMatrix();
    pose.translation() = Eigen::Vector3d(v[0], v[1], v[2]);
    return true;
}

} // namespace

std::vector<Answer> readAnswers(const std::string& path, LostRead* lost)
{
    std::vector<Answer> answers;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        if (line.compare(0, 5, "lost ") == 0) {
            std::string word;
            int good = 1, posed = 1;
            fields >> word >> good >> posed;
            if (lost)
                *lost = LostRead{true, good != 0, posed != 0};
            continue;
        }
        Answer a;
        int tracked = 0, good = 0;
        // Parsed only to get past its words; of this pose just lastPosed is kept.
        Eigen::Isometry3d last = Eigen::Isometry3d::Identity();
        std::string inliers;
        if (!(fields >> a.index >> a.time >> tracked >> good) || !readPose(fields, a.posed, a.pose) ||
            !readPose(fields, a.lastPosed, last) || !(fields >> a.milliseconds >> inliers))
            break;
        a.tracked = tracked != 0;
        a.good = good != 0;
        // Read as a word because stream extraction into a double does not dependably accept "nan".
        a.inliers = inliers == "nan" ? NAN : std::stod(inliers);
        answers.push_back(a);
    }
    return answers;
}

} // namespace clienttest
