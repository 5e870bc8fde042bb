#pragma once

// Small values that describe one camera of a multi-camera colour frame beside its pinhole
// intrinsics: its pose (translation and unit quaternion), its Kannala-Brandt fisheye model and the
// white-balance gains it applied. NaN marks a value that is not set. Copies copy the values.

#include <KV/Export.h>

#include <cstdint>

namespace KV {

class KV_EXPORT Extrinsics
{
public:
    struct That;
    Extrinsics();
    Extrinsics(const Extrinsics& other);
    Extrinsics& operator=(const Extrinsics& other);
    ~Extrinsics();

    // Stored as given: the quaternion is not normalised.
    void setExtrinsics(float tx, float ty, float tz, float qx, float qy, float qz, float qw);
    float getTx() const;
    float getTy() const;
    float getTz() const;
    float getQx() const;
    float getQy() const;
    float getQz() const;
    float getQw() const;

private:
    That* m_that;
};

class KV_EXPORT KBIntrinsics
{
public:
    struct That;
    KBIntrinsics();
    KBIntrinsics(const KBIntrinsics& other);
    KBIntrinsics& operator=(const KBIntrinsics& other);
    ~KBIntrinsics();

    void setKBIntrinsics(float fx, float fy, float cx, float cy, float k1, float k2, float k3,
                         float k4, int32_t width, int32_t height);
    float getFx() const;
    float getFy() const;
    float getCx() const;
    float getCy() const;
    float getK1() const;
    float getK2() const;
    float getK3() const;
    float getK4() const;
    int32_t getWidth() const;
    int32_t getHeight() const;

private:
    That* m_that;
};

class KV_EXPORT WhiteBalanceGains
{
public:
    struct That;
    WhiteBalanceGains();
    WhiteBalanceGains(const WhiteBalanceGains& other);
    WhiteBalanceGains& operator=(const WhiteBalanceGains& other);
    ~WhiteBalanceGains();

    void setWhiteBalanceGains(float red, float green, float blue);
    float getRedGain() const;
    float getGreenGain() const;
    float getBlueGain() const;

private:
    That* m_that;
};

} // namespace KV
