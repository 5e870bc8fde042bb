#pragma once

// The text stream behind the CSV pose writer: one line per pose, matrix or vector, each value
// printed with 17 significant digits (floats widened to double first), the line flushed at once.
// Used from one thread at a time (the writer's serial queue).

#include "base/geometry/Pose3.h"

#include <fstream>
#include <string>

class CsvPoseStream
{
public:
    // Line formats of camera poses: 0 the 4x4 matrix comma-separated, 1 Euler angles and
    // translation separated by blanks. Any value other than 1 selects 0.
    enum Format : int32_t { kMatrix = 0, kEulerAngles = 1 };

    explicit CsvPoseStream(int32_t format = kMatrix) { setOutputFormat(format); }

    void setOutputFormat(int32_t format) { m_format = format == kEulerAngles ? kEulerAngles : kMatrix; }

    // Opens the file for writing, replacing it; true when it is open.
    bool open(const std::string& path);
    // Closes the file; a failed close leaves the stream failed.
    void close();

    // t, then the sixteen values of a column-major matrix row by row, each after ",".
    void writeMatrix4(double t, const float columnMajor[16]);
    // t, x, y, z separated by ",".
    void writeVector3f(double t, float x, float y, float z);
    // Format 0: t and the pose's 4x4 matrix (bottom row 0, 0, 0, 1) as writeMatrix4 does.
    // Format 1: t, the Euler angles x, y, z of the nearest rotation (radians) and tx, ty, tz,
    // separated by single blanks.
    void writeCameraPose(double t, const Pose3f& pose);

private:
    std::ofstream m_stream;
    int32_t m_format = kMatrix;
};
