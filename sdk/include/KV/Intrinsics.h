#pragma once

// The SDK's pinhole camera model: image size, focal lengths and principal point in pixels, and
// Brown-Conrady lens distortion (radial k1, k2, k3; tangential p1, p2). A plain 44-byte value
// whose fields are public; pixel centres lie at half-integer positions. NaN marks an unset
// parameter: the default value is 0 × 0 with nine NaN.

#include <KV/Export.h>

#include <cstdint>

namespace KV {

struct KV_EXPORT Intrinsics {
    int32_t width = 0;
    int32_t height = 0;
    float fx, fy, cx, cy;
    float k1, k2, p1, p2, k3;

    // How fillFrom() rescales: 0 uniform, 1 uniform and centred vertically, 2 uniform with the
    // quarter-pixel shift of a halving.
    enum FillingStrategy : int32_t { Scale = 0, ScaleCenterVertically = 1, ScalePyramid = 2 };
    // How setZeroDistortion(strategy, source) chooses the focal length: 0 edge midpoints, 1 left
    // midpoint, 2 corners.
    enum MatchingStrategy : int32_t { EdgeMidpoints = 0, LeftMidpoint = 1, Corners = 2 };

    // 0 × 0 with nine NaN.
    Intrinsics();
    // Note the argument order k1, k2, k3, p1, p2 differs from the storage order.
    Intrinsics(int32_t width, int32_t height, float fx, float fy, float cx, float cy, float k1,
               float k2, float k3, float p1, float p2);

    // Sizes equal and each of the nine floats within the float epsilon (NaN never equal).
    bool operator==(const Intrinsics& other) const;
    bool operator!=(const Intrinsics& other) const { return !(*this == other); }

    // Width and height positive and no parameter NaN or infinite.
    bool isValid() const;

    // Size given, fx = fy = 1, everything else 0.
    static Intrinsics Identity(int32_t width, int32_t height);
    // All 44 bytes zero.
    static Intrinsics Zero();
    void setIdentity(int32_t width, int32_t height);

    // Whether the named coefficients are exactly 0 (NaN counts as non-zero).
    bool k1k2k3p1p2AreZero() const;
    bool k3p1p2AreZero() const;
    bool p1p2AreZero() const;
    // k1, k2, k3, p1, p2 each within the float epsilon of the other's.
    bool hasSameDistortionAs(const Intrinsics& other) const;

    // Sets k1, k2, p1, p2, k3 to 0 and nothing else.
    void setZeroDistortion();
    // Zero distortion with a common focal-length factor (a power of 0.99) chosen so that the
    // undistorted image sees what the source's radial model covers, by the strategy's test
    // pixels. The search is bounded; a source that cannot answer (NaN, empty) only clears the
    // distortion.
    void setZeroDistortion(MatchingStrategy strategy, const Intrinsics& source);
    // Zero distortion and the focal length of a horizontal field of view in degrees; fy keeps
    // its ratio to fx.
    void setZeroDistortionAndHorizontalFOV(float degrees);

    // The inverse camera matrix as intrinsics: 1/fx, 1/fy, −cx/fx, −cy/fy; distortion copied.
    Intrinsics inverted() const;
    // Rescales other to width × height by the strategy (both axes use the width ratio); an
    // unknown strategy leaves this value as it is.
    void fillFrom(FillingStrategy strategy, const Intrinsics& other, int32_t width,
                  int32_t height);
    // A reduced-size copy for the sensor resolutions the SDK knows (about QVGA); unknown widths
    // give an unchanged copy, unknown 640/1280 aspect ratios an invalid value.
    Intrinsics closestRoundQVGALikeIntrinsics() const;

    // The copy rescaled to a new size. mode 1: every parameter scales (corner convention);
    // mode 0: the principal point also moves by +0.25 (pyramid convention). Invalid input gives
    // width 0 and every parameter NaN; the same size gives a copy.
    static Intrinsics scaledToSize(const Intrinsics& intrinsics, int32_t width, int32_t height,
                                   int mode);
    // Moves an ideal pixel position to where the lens shows it (full Brown-Conrady model).
    static void distortPixel(float& x, float& y, const Intrinsics& intrinsics);
    // The ideal pixel position of a distorted one, by ten fixed-point iterations.
    static void undistortPixel(float& x, float& y, const Intrinsics& intrinsics);
};

static_assert(sizeof(Intrinsics) == 44, "KV::Intrinsics is a 44-byte record");

// Sizes equal and each of the nine floats within tolerance; two NaN count as equal.
KV_EXPORT bool intrinsicsNearlyEqual(const Intrinsics& a, const Intrinsics& b, float tolerance);

} // namespace KV
