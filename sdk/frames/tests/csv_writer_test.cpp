// The CSV pose writer: line formats, order and failures.

#include <KV/CSVFileWriter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The parent folder is created here but not the file itself, so a test that expects the file to be
// missing can still use this helper. The same name gives the same path in each run with the same
// root.
std::string scratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_frames" / "csv";
    fs::create_directories(dir);
    return (dir / name).string();
}

// Reading stops at the first failed getline, and line ends are stripped. A file that cannot be
// opened gives an empty list, the same result as an empty file.
std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Elements 12 to 14 hold the translation because the matrix is stored column by column. The rest
// keeps its default value, which the expected lines below show to be the identity.
KV::Matrix4 poseWithTranslation(float x, float y, float z)
{
    KV::Matrix4 m;
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

TEST(CSVFileWriter, MatrixFormatLines)
{
    const std::string path = scratchFile("matrix.csv");
    KV::CSVFileWriter writer;
    ASSERT_TRUE(writer.startWritingToFile(path.c_str()));
    EXPECT_EQ(std::string(writer.path()), path);
    writer.writeCameraPose(poseWithTranslation(1, 2, 3), 1.0);
    KV::Matrix4 skewedBottom = poseWithTranslation(1, 2, 3);
    // Elements 3 and 15 belong to the bottom row in column order. The second expected line still
    // ends in 0,0,0,1, so a camera pose is written with a fixed bottom row whatever the matrix
    // holds.
    skewedBottom.m[3] = 5;
    skewedBottom.m[15] = 9;
    writer.writeCameraPose(skewedBottom, 1.0);
    writer.writeMatrix4(KV::Matrix4::identity(), 0.0);
    writer.writeVector3f({1, 2, 3}, 0.5);
    writer.writeVector3f({0.1f, -2.5f, 1e-3f}, 12.5);
    writer.finalizeWriting();
    // The time comes first, then the matrix row by row, which puts 1, 2 and 3 at the end of the
    // first three rows. Floats are printed with the digits of their double value, hence 0.1f as
    // 0.10000000149011612.
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{
                                 "1,1,0,0,1,0,1,0,2,0,0,1,3,0,0,0,1",
                                 "1,1,0,0,1,0,1,0,2,0,0,1,3,0,0,0,1",
                                 "0,1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1",
                                 "0.5,1,2,3",
                                 "12.5,0.10000000149011612,-2.5,0.0010000000474974513",
                             }));
}

TEST(CSVFileWriter, EulerFormatUsesBlanks)
{
    const std::string path = scratchFile("euler.csv");
    KV::CSVFileWriter writer(KV::CSVFileWriter::EulerAngles);
    ASSERT_TRUE(writer.startWritingToFile(path.c_str()));
    writer.writeCameraPose(KV::Matrix4::identity(), 2.0);
    KV::Matrix4 turned;
    // The quaternion holds the sine and cosine of the half angle, so 0.25 here means a turn of 0.5
    // radians about z, the angle expected back below.
    turned.fromExtrinsics(0.5f, 0, -1, 0, 0, std::sin(0.25f), std::cos(0.25f));
    writer.writeCameraPose(turned, 3.0);
    writer.finalizeWriting();
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2 0 0 0 0 0 0");
    double t, x, y, z, tx, ty, tz;
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "%lf %lf %lf %lf %lf %lf %lf", &t, &x, &y, &z, &tx,
                          &ty, &tz),
              7);
    EXPECT_NEAR(z, 0.5, 1e-6);
    EXPECT_EQ(tx, 0.5);
    EXPECT_EQ(tz, -1.0);
}

TEST(CSVFileWriter, KeepsCallOrderAndReopens)
{
    const std::string path = scratchFile("order.csv");
    KV::CSVFileWriter writer;
    ASSERT_TRUE(writer.startWritingToFile(path.c_str()));
    for (int i = 0; i < 200; ++i)
        writer.writeVector3f({float(i), 0, 0}, double(i));
    // The file is read back after the writer has closed it, so the line count does not depend on
    // buffering or on work still pending.
    writer.finalizeWriting();
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(lines[i], std::to_string(i) + "," + std::to_string(i) + ",0,0");
    // Writes after the close produce nothing; a new start empties the file.
    writer.writeVector3f({1, 1, 1}, 1);
    writer.finalizeWriting();
    EXPECT_EQ(linesOf(path).size(), 200u);
    ASSERT_TRUE(writer.startWritingToFile(path.c_str()));
    writer.writeVector3f({1, 1, 1}, 1);
    writer.finalizeWriting();
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{"1,1,1,1"}));
}

TEST(CSVFileWriter, MissingFolderFailsWithItsLogLine)
{
    // The helper creates the folder above "missing" but not "missing" itself, so the path has two
    // absent folders and opening it must fail.
    const std::string path = scratchFile("missing") + "/nowhere/poses.csv";
    KV::CSVFileWriter writer;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writer.startWritingToFile(path.c_str()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: Could not open the CSV file " + path), std::string::npos) << log;
    // After a failed start, writing and finalizing must be harmless and must not create the file.
    writer.writeVector3f({1, 2, 3}, 0);
    writer.finalizeWriting();
    EXPECT_FALSE(fs::exists(path));
}

} // namespace
