#pragma once

// Trajectories as text files, one timed pose per line, in four layouts; and the small matrix
// helpers that go with them (text form of a 3 × 3 matrix, a 4 × 4 matrix from JSON).

#include "base/geometry/Pose3.h"

#include <json/Json.h>

#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

// A pose with its time in seconds; the element of every trajectory list. Unset: NaN pose, −1 s.
struct StampedPose {
    Pose3f pose;
    double timestamp = -1.0;
};

// Layouts of a trajectory data line.
enum class TrajectoryFormat : std::int32_t {
    // ",": seconds, then the 16 entries of a 4 × 4 transform row by row.
    MatrixSeconds = 0,
    // ",": seconds, tx, ty, tz, qx, qy, qz, qw.
    QuaternionComma = 1,
    // " ": as QuaternionComma.
    QuaternionSpace = 2,
    // ",": nanoseconds, one field not read, then the 16 entries row by row.
    MatrixNanoseconds = 3,
};

// Reads the stream from its start in the given layout and appends one pose per data line;
// returns the number appended. Lines before the first data line are skipped when they start with
// "#" or do not start with a number; from the first data line on, every line is data (fields that
// are not numbers read as 0). Lines with fewer fields than the layout needs, and lines whose time
// spells a number that is not finite ("nan", "inf", "1e999"), are skipped. Unknown
// layouts read nothing. Reading stops at a line longer than kMaxTrajectoryLineBytes, leaving the
// stream bad.
std::size_t readTrajectoryRows(TrajectoryFormat format, std::istream& stream,
                               std::vector<StampedPose>& out);

// Limits of a trajectory or velocity text file. A data line holds at most 18 numbers (a few
// hundred bytes); the file limit keeps a list of poses to a few times the file's size.
constexpr std::size_t kMaxTrajectoryLineBytes = std::size_t(64) << 10;
constexpr std::uint64_t kMaxTrajectoryFileBytes = std::uint64_t(256) << 20;

// Opens path for reading when it names a regular file of at most kMaxTrajectoryFileBytes;
// otherwise false, with the reason in error (when given).
bool openTrajectoryTextFile(std::ifstream& file, const std::string& path, std::string* error);

// Opens path (openTrajectoryTextFile) and reads it with readTrajectoryRows. False when the file
// cannot be opened or is refused (a line longer than kMaxTrajectoryLineBytes): nothing is
// appended then, and error (when given) says why.
bool readTrajectoryTextFile(std::vector<StampedPose>& out, TrajectoryFormat format,
                            const std::string& path, std::string* error = nullptr);

// One line ended by LF, CR LF or a lone CR. At the end of the stream an empty line fails it. A
// line longer than maxLength bytes fails the stream (failbit and badbit), holding its first
// maxLength bytes.
std::istream& readLineAnyEnding(std::istream& stream, std::string& line,
                                std::size_t maxLength = kMaxTrajectoryLineBytes);
// The fields between delimiters (two delimiters in a row give an empty field).
std::vector<std::string> splitFields(const std::string& line, char delimiter);
// A double by stream extraction (leading white space skipped, trailing text ignored); false and
// 0 when the field does not start with a number.
bool parseDouble(const std::string& field, double& value);

// Three lines, each a row's three values followed by one space (m column by column).
std::string matrix3dToText(const double m[9]);
// A column-major 4 × 4 matrix from a JSON array of 16 numbers given row by row; throws
// std::out_of_range when the array is shorter.
void matrix4fFromJsonArray(const kvjson::Json& array, float out[16]);
