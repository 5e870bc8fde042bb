// A program that uses the capture API's values through the shared library and its public headers
// only: composes poses, fits intrinsics, writes a CSV pose file and reads an empty depth frame.

#include <KV/CSVFileWriter.h>
#include <KV/DepthFrame.h>
#include <KV/Extrinsics.h>
#include <KV/InfraredFrame.h>
#include <KV/Intrinsics.h>
#include <KV/Matrix4.h>
#include <KV/MemoryBlock.h>
#include <KV/Mesh.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

TEST(KelvoraCaptureValuesApiTest, IsUsableThroughTheSharedLibrary)
{
    // Poses: a quarter turn about z, then a step along x, composed and inverted.
    KV::Matrix4 turn;
    turn.fromRotationVector({0, 0, 1.5707964f});
    const KV::Matrix4 pose = turn.translated(1, 0, 0);
    const KV::Vector3<float> p = pose * KV::Vector3<float>{1, 0, 0};
    EXPECT_NEAR(p.x, 1, 1e-6);
    EXPECT_NEAR(p.y, 1, 1e-6);
    EXPECT_TRUE((pose * pose.inversed()).isApprox(KV::Matrix4::identity()));
    EXPECT_NEAR(KV::Matrix4::identity().angleBetweenPoses(pose), 1.5707964f, 1e-5);

    // Intrinsics fitted to a smaller image and freed of distortion.
    const KV::Intrinsics sensor(1280, 960, 1000, 1000, 640, 480, -0.2f, 0.05f, 0, 0, 0);
    const KV::Intrinsics small = sensor.closestRoundQVGALikeIntrinsics();
    EXPECT_EQ(small.width, 320);
    EXPECT_FLOAT_EQ(small.fx, 250);
    KV::Intrinsics ideal = sensor;
    ideal.setZeroDistortion(KV::Intrinsics::EdgeMidpoints, sensor);
    EXPECT_TRUE(ideal.k1k2k3p1p2AreZero());
    EXPECT_LT(ideal.fx, 1000);

    const std::string path = std::string(std::getenv("MARAVEL_TEST_TMP") ? std::getenv("MARAVEL_TEST_TMP") : "/tmp") +
                             "/kelvora_api_poses.csv";
    {
        KV::CSVFileWriter writer;
        ASSERT_TRUE(writer.startWritingToFile(path.c_str()));
        writer.writeCameraPose(pose, 1.0);
        writer.writeVector3f({1, 2, 3}, 2.0);
        writer.finalizeWriting();
    }
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first.substr(0, 2), "1,");
    EXPECT_EQ(second, "2,1,2,3");

    KV::DepthFrame depth;
    EXPECT_FALSE(depth.isValid());
    EXPECT_EQ(depth.width(), -1);
    EXPECT_EQ(depth.depthInMillimeters(), nullptr);
    EXPECT_TRUE(std::isnan(depth.timestamp()));
    EXPECT_TRUE(depth.visibleCameraPoseInDepthCoordinateFrame().hasNan());
    KV::InfraredFrame infrared;
    EXPECT_EQ(infrared.data(), nullptr);
    EXPECT_TRUE(std::isnan(infrared.intrinsics().fx));

    const uint8_t bytes[] = {1, 2, 3};
    const KV::MemoryBlock block(bytes, 3);
    const KV::MemoryBlock copy = block;
    EXPECT_EQ(copy.size(), 3u);
    KV::Extrinsics extrinsics;
    EXPECT_TRUE(std::isnan(extrinsics.getTx()));
    KV::Mesh mesh;
    EXPECT_EQ(mesh.numberOfMeshVertices(0), 0);
}

} // namespace
