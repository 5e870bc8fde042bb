// Recorded stretches end to end over the XR channel: a tracking service process plays each TUM
// stretch's recording through a capture session and serves every set's ground-truth pose (the
// benchmark's camera-to-world pose of the colour camera at the set's colour time), colour and
// depth; an application process that uses only the shared library's XR session reads them at
// each set's time. Its poses must be the service's to the byte, its frames the recorded ones.
//
// An application of the shared library cannot scope the channel's names, so the service and
// the client use the channel's own names: the test waits for a lock that keeps its runs apart
// and skips when another service already runs under those names.

#include "FramePlayer.h"
#include "RecordedStretch.h"
#include "UnscopedChannelLock.h"
#include "../ServiceProcess.h"

#include <KV/XRRecords.h>
#include <KV/XRSession.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// What the client wrote for one set.
struct ReadSet {
    KV::XRPose pose;
    double depthTime;
    int32_t depthWidth, depthHeight;
    uint64_t depthHash;
    double colourTime;
    int32_t colourWidth, colourHeight;
    uint64_t colourHash;
};

template <typename T> bool take(std::ifstream& in, T& value)
{
    return bool(in.read(reinterpret_cast<char*>(&value), sizeof(value)));
}

std::vector<ReadSet> readClientOutput(const std::string& path)
{
    std::vector<ReadSet> sets;
    std::ifstream in(path, std::ios::binary);
    for (ReadSet set{};;) {
        if (!take(in, set.pose) || !take(in, set.depthTime) || !take(in, set.depthWidth) ||
            !take(in, set.depthHeight) || !take(in, set.depthHash) || !take(in, set.colourTime) ||
            !take(in, set.colourWidth) || !take(in, set.colourHeight) || !take(in, set.colourHash))
            break;
        sets.push_back(set);
    }
    return sets;
}

// The fields of two poses, padding aside, byte for byte.
bool samePoseBytes(const KV::XRPose& a, const KV::XRPose& b)
{
    return std::memcmp(a.flags, b.flags, sizeof(a.flags)) == 0 && std::memcmp(&a.status, &b.status, 4) == 0 &&
           std::memcmp(&a.time, &b.time, 8) == 0 && std::memcmp(a.times, b.times, sizeof(a.times)) == 0 &&
           std::memcmp(&a.matrix, &b.matrix, sizeof(a.matrix)) == 0 &&
           std::memcmp(a.values, b.values, sizeof(a.values)) == 0;
}

KV::XRPose groundTruthRecord(const Pose3f& cameraToWorld, double time)
{
    KV::XRPose pose;
    pose.flags[0] = 1;
    pose.time = time;
    pose.matrix = KV::Matrix4::identity();
    for (int column = 0; column < 3; ++column)
        for (int row = 0; row < 3; ++row)
            pose.matrix.m[4 * column + row] = cameraToWorld.m[3 * column + row];
    for (int row = 0; row < 3; ++row)
        pose.matrix.m[12 + row] = cameraToWorld.m[9 + row];
    return pose;
}

class TumPoseService : public testing::TestWithParam<bool>
{
};

TEST_P(TumPoseService, AClientOfTheLibraryReadsEachSetsPoseAndFrames)
{
    const bool fast = GetParam();
    kvtest::TumStretch stretch;
    const std::string folder = fast ? kvtest::TumStretch::fastStretchPath() : kvtest::TumStretch::slowStretchPath();
    if (!stretch.open(folder) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "no TUM stretch with ground truth at " << folder;
    const std::string name = fast ? "tum_fast_poses" : "tum_slow_poses";
    const std::string frames = xrtest::scratch(name + ".frames"), recording = xrtest::scratch(name + ".bvr");
    ASSERT_TRUE(xrtest::writeFramesFile(stretch, frames));
    ASSERT_EQ(xrtest::run({KV_RGBD_RECORDING_WRITER, frames, recording, "--codec", "1"}), 0);
    std::remove(frames.c_str());

    // The recorded sets as this process plays them, and the pose the service gives each.
    std::vector<ReadSet> expected;
    {
        xrtest::FramePlayer reference;
        ASSERT_TRUE(reference.start(recording));
        KV::ColorFrame colour;
        KV::DepthFrame depth;
        while (reference.next(colour, depth)) {
            const size_t index = expected.size();
            ASSERT_LT(index, stretch.size());
            Pose3f truth;
            ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(index).colourTime, truth)) << index;
            ReadSet set{};
            set.pose = groundTruthRecord(truth, depth.timestamp());
            set.depthTime = depth.timestamp();
            set.depthWidth = depth.width();
            set.depthHeight = depth.height();
            set.depthHash = xrtest::fnv1a(depth.depthInMillimeters(),
                                          uint64_t(depth.width()) * uint64_t(depth.height()) * sizeof(float));
            set.colourTime = colour.presentationTimestamp();
            set.colourWidth = colour.width();
            set.colourHeight = colour.height();
            set.colourHash = xrtest::fnv1a(colour.yData(), colour.ySize());
            expected.push_back(set);
        }
    }
    ASSERT_EQ(expected.size(), stretch.size()) << "every recorded set";
    const std::string poses = xrtest::scratch(name + ".poses"), output = xrtest::scratch(name + ".read");
    {
        std::ofstream out(poses, std::ios::binary);
        for (const ReadSet& set : expected)
            out.write(reinterpret_cast<const char*>(&set.pose), sizeof(set.pose));
        ASSERT_TRUE(bool(out));
    }

    kvxrtest::UnscopedChannelLock lock;
    ASSERT_TRUE(lock.held());
    if (KV::XRSession::isTheServiceProcessCurrentlyRunning())
        GTEST_SKIP() << "another XR service runs under the channel's own names";
    xrtest::ServiceProcess service;
    ASSERT_TRUE(service.start({KV_XR_POSE_SERVICE, recording, poses}));
    EXPECT_EQ(xrtest::run({KV_XR_POSE_CLIENT, output}), 0) << "every set read, then nothing newer";
    EXPECT_EQ(service.end(), 0);
    std::remove(recording.c_str());
    std::remove(poses.c_str());

    const std::vector<ReadSet> read = readClientOutput(output);
    std::remove(output.c_str());
    ASSERT_EQ(read.size(), expected.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_TRUE(samePoseBytes(read[i].pose, expected[i].pose)) << "pose " << i;
        EXPECT_EQ(read[i].depthTime, expected[i].depthTime) << i;
        EXPECT_EQ(read[i].depthWidth, 640);
        EXPECT_EQ(read[i].depthHeight, 480);
        EXPECT_EQ(read[i].depthHash, expected[i].depthHash) << "depth " << i;
        EXPECT_EQ(read[i].colourTime, expected[i].colourTime) << i;
        EXPECT_EQ(read[i].colourWidth, expected[i].colourWidth);
        EXPECT_EQ(read[i].colourHeight, expected[i].colourHeight);
        EXPECT_EQ(read[i].colourHash, expected[i].colourHash) << "colour " << i;
        if (HasFailure())
            break;
    }
    std::printf("%s stretch: %zu sets read with their ground-truth poses\n", fast ? "fast" : "slow", read.size());
}

INSTANTIATE_TEST_SUITE_P(BothStretches, TumPoseService, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Fast" : "Slow"; });

} // namespace
