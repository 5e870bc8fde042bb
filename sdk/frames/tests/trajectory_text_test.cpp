/*
 * Feeds small trajectory texts through the row reader and checks the timestamps and poses that
 * come out, covering line endings, comments, malformed rows and non-finite times. In-memory
 * streams drive most tests; one goes through a temporary file and then throws random text at the
 * reader. The last test pins down the line, field, number and matrix helpers separately. Text and
 * JSON list matrices row by row while poses and float arrays store them by column, so several
 * checks exist to catch a transpose.
 */
#include "frames/trajectory/TrajectoryText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

// Sixteen values of a 4 × 4 matrix, row by row, without a timestamp: no rotation, and the
// translation (0.5, 0.25, -2) at the end of the first three rows.
const char* const kMatrixRow = "1,0,0,0.5,0,1,0,0.25,0,0,1,-2,0,0,0,1";

struct ReadCase {
    const char* name;
    TrajectoryFormat format;
    std::string text;
    // The length doubles as the expected number of poses. When it is empty, firstTx is not looked
    // at.
    std::vector<double> timestamps;
    float firstTx; // translation x of the first pose
};

} // namespace

TEST(TrajectoryTextTest, ReadsTheFourLayouts)
{
    const std::string row = kMatrixRow;
    // Some expectations are easy to misread. "#2" after data is an ordinary row whose time does
    // not parse, so it is kept with time 0. The nanosecond layout has an extra column (7) before
    // the matrix, and 1000000000 becomes 1.0 second. 1e999 overflows to infinity and is dropped
    // like inf and nan.
    const ReadCase cases[] = {
        {"header and CRLF", TrajectoryFormat::MatrixSeconds,
         "time,r00,r01\r\n1.5," + row + "\r\n2.5," + row + "\r\n", {1.5, 2.5}, 0.5f},
        {"trailing comma", TrajectoryFormat::MatrixSeconds, "3," + row + ",\n", {3.0}, 0.5f},
        {"lone CR endings and comments before data", TrajectoryFormat::MatrixSeconds,
         "# comment\r4," + row + "\r", {4.0}, 0.5f},
        {"# after the first data line is data", TrajectoryFormat::QuaternionComma,
         "1,0.1,0.2,0.3,0,0,0,1\n#2,0.4,0,0,0,0,0,1\n", {1.0, 0.0}, 0.1f},
        {"space separated quaternions", TrajectoryFormat::QuaternionSpace,
         "t tx ty tz qx qy qz qw\n0.5 1 2 3 0 0 0 1\n", {0.5}, 1.0f},
        {"nanoseconds", TrajectoryFormat::MatrixNanoseconds, "1000000000,7," + row + "\n",
         {1.0}, 0.5f},
        {"short lines skipped", TrajectoryFormat::QuaternionComma,
         "1,0.1,0.2,0.3,0,0,0,1\n\n2,1\n3,0.1,0.2,0.3,0,0,0,1\n", {1.0, 3.0}, 0.1f},
        {"unknown layout", static_cast<TrajectoryFormat>(7), "1,0.1,0.2,0.3,0,0,0,1\n", {}, 0.0f},
        {"times that are not finite numbers skipped", TrajectoryFormat::QuaternionComma,
         "1,0.1,0.2,0.3,0,0,0,1\nnan,1,0,0,0,0,0,1\ninf,1,0,0,0,0,0,1\n-Infinity,1,0,0,0,0,0,1\n"
         "1e999,1,0,0,0,0,0,1\nNAN,1,0,0,0,0,0,1\n2,0.1,0.2,0.3,0,0,0,1\n",
         {1.0, 2.0}, 0.1f},
        {"a first data line whose time is not finite", TrajectoryFormat::QuaternionSpace,
         "inf 1 2 3 0 0 0 1\n3 1 2 3 0 0 0 1\n", {3.0}, 1.0f},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream stream(c.text);
        std::vector<StampedPose> poses;
        // ASSERT rather than EXPECT, because the loop below indexes poses and timestamps together
        // and needs equal lengths.
        ASSERT_EQ(readTrajectoryRows(c.format, stream, poses), c.timestamps.size());
        ASSERT_EQ(poses.size(), c.timestamps.size());
        for (std::size_t i = 0; i < poses.size(); ++i) {
            EXPECT_DOUBLE_EQ(poses[i].timestamp, c.timestamps[i]);
            EXPECT_FALSE(poses[i].pose.hasNaN());
        }
        if (!poses.empty()) {
            EXPECT_FLOAT_EQ(poses[0].pose.m[9], c.firstTx);
        }
    }
}

TEST(TrajectoryTextTest, MatrixRowsAreReadRowByRow)
{
    // A rotation of 90 degrees about z: rows (0,-1,0), (1,0,0), (0,0,1).
    std::istringstream stream("0,0,-1,0,1,1,0,0,2,0,0,1,3,0,0,0,1\n");
    std::vector<StampedPose> poses;
    ASSERT_EQ(readTrajectoryRows(TrajectoryFormat::MatrixSeconds, stream, poses), 1u);
    const Pose3f& pose = poses[0].pose;
    // r(0, 1) and r(1, 0) have opposite signs here, so reading the matrix by columns would swap
    // them and fail.
    EXPECT_FLOAT_EQ(pose.r(0, 1), -1.0f);
    EXPECT_FLOAT_EQ(pose.r(1, 0), 1.0f);
    EXPECT_FLOAT_EQ(pose.r(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(pose.m[9], 1.0f);
    EXPECT_FLOAT_EQ(pose.m[10], 2.0f);
    EXPECT_FLOAT_EQ(pose.m[11], 3.0f);
}

TEST(TrajectoryTextTest, QuaternionRowsBuildTheirRotation)
{
    // sin 45° and cos 45° are both sqrt(0.5), so (0, 0, s, s) is a quarter turn about z.
    const float s = std::sqrt(0.5f);
    std::ostringstream text;
    text << "2,1,2,3,0,0," << s << "," << s << "\n";
    std::istringstream stream(text.str());
    std::vector<StampedPose> poses;
    ASSERT_EQ(readTrajectoryRows(TrajectoryFormat::QuaternionComma, stream, poses), 1u);
    // The stream writes s with six significant digits, 0.707107, so the rotation is only close to
    // exact and needs a tolerance.
    EXPECT_NEAR(poses[0].pose.r(0, 1), -1.0f, 1e-6f);
    EXPECT_NEAR(poses[0].pose.r(1, 0), 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(poses[0].pose.m[11], 3.0f);
}

TEST(TrajectoryTextTest, FilesAndRandomText)
{
    std::vector<StampedPose> poses;
    EXPECT_FALSE(readTrajectoryTextFile(poses, TrajectoryFormat::MatrixSeconds,
                                        "/nonexistent/trajectory.txt"));
    const std::string path = ::testing::TempDir() + "trajectory_text_test.csv";
    {
        // The inner scope closes the file, which flushes it before it is read back. The last line
        // has no line ending and must still count as a row.
        std::ofstream file(path, std::ios::binary);
        file << "# timestamp tx ty tz qx qy qz qw\n1 0 0 0 0 0 0 1\n2 0 0 1 0 0 0 1";
    }
    ASSERT_TRUE(readTrajectoryTextFile(poses, TrajectoryFormat::QuaternionSpace, path));
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_FLOAT_EQ(poses[1].pose.m[11], 1.0f);
    std::remove(path.c_str());

    // The fixed seed makes the same 300 texts appear on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    // Only characters that steer the parser: digits, separators, signs, the comment mark, both
    // line-ending bytes and the exponent letter.
    const std::string alphabet = "0123456789,.-# \r\ne";
    for (int trial = 0; trial < 300; ++trial) {
        // Lengths run from 0 to 199, so empty input can occur too.
        std::string text(random() % 200, ' ');
        for (char& c : text)
            c = alphabet[random() % alphabet.size()];
        for (int format = 0; format < 4; ++format) {
            std::istringstream stream(text);
            std::vector<StampedPose> out;
            const std::size_t count =
                readTrajectoryRows(static_cast<TrajectoryFormat>(format), stream, out);
            // Random text has no known right answer; what must hold is that the returned count
            // matches the poses appended and that nothing throws.
            EXPECT_EQ(count, out.size());
        }
    }
}

TEST(TrajectoryTextTest, LineAndFieldHelpers)
{
    std::istringstream stream("a\r\nb\rc\n\nd");
    std::string line;
    std::vector<std::string> lines;
    while (readLineAnyEnding(stream, line))
        lines.push_back(line);
    // "\r\n" is one ending, a lone "\r" also ends a line, "\n\n" yields an empty line, and the
    // unterminated "d" is still delivered.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));

    // Empty fields are kept, including the one after a trailing comma, so column positions do not
    // shift.
    EXPECT_EQ(splitFields("1,,2,", ','), (std::vector<std::string>{"1", "", "2", ""}));
    double value = -1.0;
    // Leading blanks are skipped and trailing text is ignored. A failed parse overwrites the
    // output with 0 instead of leaving the old 2.5.
    EXPECT_TRUE(parseDouble("  2.5abc", value));
    EXPECT_DOUBLE_EQ(value, 2.5);
    EXPECT_FALSE(parseDouble("x", value));
    EXPECT_DOUBLE_EQ(value, 0.0);

    const double m[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9.5};
    // Stored by column, printed by row, with a space after each number including the last one in a
    // row.
    EXPECT_EQ(matrix3dToText(m), "1 2 3 \n4 5 6 \n7 8 9.5 \n");

    kvjson::Json::array entries;
    for (int i = 0; i < 16; ++i)
        entries.emplace_back(i);
    float out[16];
    matrix4fFromJsonArray(kvjson::Json(entries), out);
    EXPECT_FLOAT_EQ(out[1], 4.0f);  // row 1, column 0
    EXPECT_FLOAT_EQ(out[4], 1.0f);  // row 0, column 1
    EXPECT_FLOAT_EQ(out[15], 15.0f);
    entries.pop_back();
    // Fifteen entries are one too few, which must throw rather than leave the last element
    // unfilled.
    EXPECT_THROW(matrix4fFromJsonArray(kvjson::Json(entries), out), std::out_of_range);
}
