// The outside C++ client (dense_mapping/, built on the installed library alone) on the recorded
// TUM stretches: each stretch recorded by the test support's tools, played by the client, its
// trajectory scored here by the reference metrics against the stretch's ground truth. Each ATE
// stands beside the reference figures of the same frames: the library's dense depth tracker frame
// to frame (6.1 and 1.2 cm), Open3D's frame-to-frame RGB-D odometry
// (../shared/tools/open3d_reference.py tum DIR: about 25 and 3.0 cm) and ORB-SLAM3's published
// 1.5 to 3 cm on TUM fr1. Skipped without the shared data or OpenGL.

#include "ClientPrograms.h"
#include "ReferenceTrajectoryMetrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kNoOpenGL = 5;
constexpr int kCannotPlay = 3;

std::map<std::string, std::string> readResult(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string key, value; in >> key >> value;)
        values[key] = value;
    return values;
}

TEST(DenseMappingClient, TracksAndMapsBothRecordedStretches)
{
    struct Case {
        const char* name;
        double trackerAte, open3dAte; // metres, the reference figures above
        // As the in-tree mapping client: the model the tracker follows comes from the mapper's
        // thread, a frame or two late on a busy machine.
        double bound;
    } cases[] = {{"slow", 0.061, 0.25, 0.15}, {"fast", 0.012, 0.030, 0.03}};
    int played = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frames = clienttest::scratchPath(std::string(c.name) + ".frames");
        const std::string truthFile = clienttest::scratchPath(std::string(c.name) + ".truth");
        const std::string recording = clienttest::scratchPath(std::string(c.name) + ".bvr");
        const std::string output = clienttest::scratchPath(std::string(c.name) + "_out");
        const int written = clienttest::runProgram({KV_TUM_FRAMES_WRITER, c.name, frames, truthFile});
        if (written == clienttest::kNoStretch)
            continue;
        ASSERT_EQ(written, 0);
        ASSERT_EQ(clienttest::runProgram({KV_RGBD_RECORDING_WRITER, frames, recording}), 0);
        std::remove(frames.c_str());
        const std::vector<clienttest::StampedPose> truth = clienttest::readTumTrajectory(truthFile);
        std::remove(truthFile.c_str());
        ASSERT_FALSE(truth.empty());
        mkdir(output.c_str(), 0755);

        const int ran = clienttest::runProgram({KV_DENSE_MAPPING_CLIENT, recording, output});
        std::remove(recording.c_str());
        if (ran == kNoOpenGL)
            GTEST_SKIP() << "no OpenGL on this machine";
        ASSERT_EQ(ran, 0);
        ++played;

        // Every synchronized set once, in order: the recorded frames' times.
        std::vector<double> sets;
        {
            std::ifstream in(output + "/sets.txt");
            for (double t; in >> t;)
                sets.push_back(t);
        }
        ASSERT_EQ(sets.size(), truth.size());
        for (size_t i = 0; i < sets.size(); ++i)
            EXPECT_NEAR(sets[i], truth[i].time, 5e-4) << "set " << i;

        const std::map<std::string, std::string> result = readResult(output + "/result.txt");
        ASSERT_EQ(result.count("sets"), 1u);
        EXPECT_EQ(std::stoul(result.at("sets")), truth.size());
        EXPECT_EQ(result.count("meshed") ? result.at("meshed") : "", "1") << "a finalised mesh";

        const std::vector<clienttest::StampedPose> estimated = clienttest::readTumTrajectory(output + "/trajectory.txt");
        const clienttest::AssociatedPoses poses = clienttest::associate(estimated, truth, 5e-4);
        EXPECT_GT(poses.times.size(), truth.size() * 9 / 10);
        const double ate = clienttest::absoluteTrajectoryError(poses);
        const double rpe = clienttest::relativePoseErrorOverTime(poses, 1.0, 0.05);
        const double seconds = result.count("seconds") ? std::stod(result.at("seconds")) : 0.0;
        std::printf("%s stretch through the installed library: %zu sets, %zu tracked, ATE %.1f cm, RPE (1 s) "
                    "%.1f cm (dense depth tracker frame to frame %.1f cm, Open3D RGB-D odometry %.1f cm, "
                    "ORB-SLAM3 published 1.5-3 cm on TUM fr1), %.1f frames a second tracked and fused\n",
                    c.name, sets.size(), poses.times.size(), ate * 100, rpe * 100, c.trackerAte * 100,
                    c.open3dAte * 100, seconds > 0 ? double(sets.size()) / seconds : 0.0);
        EXPECT_LT(ate, c.bound);
        EXPECT_TRUE(std::isfinite(rpe));
        for (const char* file : {"/sets.txt", "/trajectory.txt", "/result.txt"})
            std::remove((output + file).c_str());
        rmdir(output.c_str());
    }
    if (played == 0)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
}

TEST(DenseMappingClient, AWrongRecordingPathEndsWithTheSessionsError)
{
    const std::string output = clienttest::scratchPath("missing_out");
    mkdir(output.c_str(), 0755);
    const int ran = clienttest::runProgram({KV_DENSE_MAPPING_CLIENT, clienttest::scratchPath("no_such_recording.bvr"), output});
    if (ran == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    EXPECT_EQ(ran, kCannotPlay) << "a clean exit with the session's error, not a crash";
    for (const char* file : {"/sets.txt", "/trajectory.txt", "/result.txt"})
        std::remove((output + file).c_str());
    rmdir(output.c_str());
}

} // namespace
