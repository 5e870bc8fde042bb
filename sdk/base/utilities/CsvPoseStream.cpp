/*
 * Turns each timed pose, matrix or vector into one text line. In the matrix format a pose is laid
 * out as a column-major 4x4 array and handed to the general matrix writer; in the Euler format it
 * writes its own line. The number precision is set on opening and holds for the lines that follow,
 * so opening comes before writing.
 */
#include "base/utilities/CsvPoseStream.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <iomanip>

namespace {
// Significant digits of every number written.
constexpr int kDigits = 17;
} // namespace

bool CsvPoseStream::open(const std::string& path)
{
    if (m_stream.is_open())
        m_stream.close();
    // Drops error bits left from the stream's earlier use, such as a failed close.
    m_stream.clear();
    m_stream.open(path, std::ios::out | std::ios::trunc);
    m_stream << std::setprecision(kDigits);
    return m_stream.is_open();
}

void CsvPoseStream::close()
{
    m_stream.close();
}

void CsvPoseStream::writeMatrix4(double t, const float m[16])
{
    m_stream << t;
    // Row 0 prints m[0], m[4], m[8], m[12], so tx is the fourth value after t.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m_stream << ',' << double(m[4 * c + r]);
    m_stream << '\n' << std::flush;
}

void CsvPoseStream::writeVector3f(double t, float x, float y, float z)
{
    m_stream << t << ',' << double(x) << ',' << double(y) << ',' << double(z) << '\n' << std::flush;
}

void CsvPoseStream::writeCameraPose(double t, const Pose3f& pose)
{
    if (m_format == kMatrix) {
        float m[16];
        for (int c = 0; c < 3; ++c) {
            for (int r = 0; r < 3; ++r)
                m[4 * c + r] = pose.r(r, c);
            m[4 * c + 3] = 0;
        }
        m[12] = pose.m[9];
        m[13] = pose.m[10];
        m[14] = pose.m[11];
        m[15] = 1;
        writeMatrix4(t, m);
        return;
    }
    BVMatrix3<float> rotation = pose.rotation();
    // Works on a copy, so the caller's pose keeps its values.
    orthonormalizeRotation3f(rotation);
    const BVVector3<float> e = eulerAnglesFromRotationMatrix3f(rotation);
    // + 0.0 turns a negative zero into a plain one.
    m_stream << t << ' ' << double(e.x) + 0.0 << ' ' << double(e.y) + 0.0 << ' '
             << double(e.z) + 0.0 << ' ' << double(pose.m[9]) << ' ' << double(pose.m[10]) << ' '
             << double(pose.m[11]) << '\n'
             << std::flush;
}
