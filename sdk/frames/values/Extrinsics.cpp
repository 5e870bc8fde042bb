/*
 * Holds three small camera value types: a pose as translation and quaternion, lens values with an
 * image size, and colour gains. Each object owns one heap-allocated record, created by its
 * constructors and deleted by its destructor, so m_that is never shared between objects. Setters
 * store what they are given without checking or normalising, and getters read fixed positions, so
 * the order in a setter and the indices in its getters have to change together.
 */
#include <KV/Extrinsics.h>

#include "base/geometry/Pose3.h"

namespace KV {

struct Extrinsics::That {
    // Translation x, y, z in 0 to 2, then the quaternion x, y, z, w in 3 to 6.
    float values[7];
    // Fresh values are NaN, so a caller can tell "not set" from a real 0.
    That()
    {
        for (float& v : values)
            v = bv::unsetFloat();
    }
};

Extrinsics::Extrinsics() : m_that(new That) {}
// Allocates a new record, since copying the pointer would make two destructors delete the same
// one.
Extrinsics::Extrinsics(const Extrinsics& other) : m_that(new That(*other.m_that)) {}
// Copies into the existing record, so nothing is allocated or freed and assigning an object to
// itself does no harm.
Extrinsics& Extrinsics::operator=(const Extrinsics& other)
{
    *m_that = *other.m_that;
    return *this;
}
Extrinsics::~Extrinsics() { delete m_that; }

void Extrinsics::setExtrinsics(float tx, float ty, float tz, float qx, float qy, float qz,
                               float qw)
{
    const float v[7] = {tx, ty, tz, qx, qy, qz, qw};
    for (int i = 0; i < 7; ++i)
        m_that->values[i] = v[i];
}
float Extrinsics::getTx() const { return m_that->values[0]; }
float Extrinsics::getTy() const { return m_that->values[1]; }
float Extrinsics::getTz() const { return m_that->values[2]; }
float Extrinsics::getQx() const { return m_that->values[3]; }
float Extrinsics::getQy() const { return m_that->values[4]; }
float Extrinsics::getQz() const { return m_that->values[5]; }
float Extrinsics::getQw() const { return m_that->values[6]; }

struct KBIntrinsics::That {
    // Focal lengths in 0 and 1, the centre in 2 and 3, then k1 to k4 in 4 to 7.
    float values[8];
    // The size has no NaN to mark it as unset and starts at 0 instead.
    int32_t width = 0;
    int32_t height = 0;
    That()
    {
        for (float& v : values)
            v = bv::unsetFloat();
    }
};

KBIntrinsics::KBIntrinsics() : m_that(new That) {}
KBIntrinsics::KBIntrinsics(const KBIntrinsics& other) : m_that(new That(*other.m_that)) {}
KBIntrinsics& KBIntrinsics::operator=(const KBIntrinsics& other)
{
    *m_that = *other.m_that;
    return *this;
}
KBIntrinsics::~KBIntrinsics() { delete m_that; }

void KBIntrinsics::setKBIntrinsics(float fx, float fy, float cx, float cy, float k1, float k2,
                                   float k3, float k4, int32_t width, int32_t height)
{
    // Must list the values in the order the getters index them; k1, for example, is read back from
    // position 4.
    const float v[8] = {fx, fy, cx, cy, k1, k2, k3, k4};
    for (int i = 0; i < 8; ++i)
        m_that->values[i] = v[i];
    m_that->width = width;
    m_that->height = height;
}
float KBIntrinsics::getFx() const { return m_that->values[0]; }
float KBIntrinsics::getFy() const { return m_that->values[1]; }
float KBIntrinsics::getCx() const { return m_that->values[2]; }
float KBIntrinsics::getCy() const { return m_that->values[3]; }
float KBIntrinsics::getK1() const { return m_that->values[4]; }
float KBIntrinsics::getK2() const { return m_that->values[5]; }
float KBIntrinsics::getK3() const { return m_that->values[6]; }
float KBIntrinsics::getK4() const { return m_that->values[7]; }
int32_t KBIntrinsics::getWidth() const { return m_that->width; }
int32_t KBIntrinsics::getHeight() const { return m_that->height; }

struct WhiteBalanceGains::That {
    // Red, green, blue; NaN until set.
    float values[3] = {bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};
};

WhiteBalanceGains::WhiteBalanceGains() : m_that(new That) {}
WhiteBalanceGains::WhiteBalanceGains(const WhiteBalanceGains& other)
    : m_that(new That(*other.m_that))
{
}
// Only the values move across; each object keeps its own record.
WhiteBalanceGains& WhiteBalanceGains::operator=(const WhiteBalanceGains& other)
{
    *m_that = *other.m_that;
    return *this;
}
WhiteBalanceGains::~WhiteBalanceGains() { delete m_that; }

void WhiteBalanceGains::setWhiteBalanceGains(float red, float green, float blue)
{
    m_that->values[0] = red;
    m_that->values[1] = green;
    m_that->values[2] = blue;
}
float WhiteBalanceGains::getRedGain() const { return m_that->values[0]; }
float WhiteBalanceGains::getGreenGain() const { return m_that->values[1]; }
float WhiteBalanceGains::getBlueGain() const { return m_that->values[2]; }

} // namespace KV
