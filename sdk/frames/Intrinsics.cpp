/*
 * Holds a pinhole camera with five lens coefficients and converts it between image sizes, lens
 * models and pixel positions. Pixels are normalised by the centre and focal length before any
 * distortion is applied, which is why resizing scales fx, fy, cx and cy but leaves the
 * coefficients alone. NaN marks unset values, and isValid is the gate that setZeroDistortion and
 * scaledToSize use before relying on a source. The other conversions compute straight away, so
 * their callers must supply usable sizes and focal lengths.
 */
#include <KV/Intrinsics.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace KV {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Step of the focal-length search of setZeroDistortion.
constexpr float kFocalStep = 0.99f;
// Most steps of that search: 0.99^3000 is far below any usable focal length, so a search that
// has not ended by then never will (a degenerate source).
constexpr int kMaxFocalSteps = 3000;
// Fixed-point iterations of undistortPixel.
constexpr int kUndistortIterations = 10;

// The tolerance is absolute. From 2 upwards neighbouring floats lie further apart than
// FLT_EPSILON, so focal lengths and centres in pixels must match exactly. A NaN on either side
// gives false.
bool withinEpsilon(float a, float b) { return std::fabs(a - b) <= FLT_EPSILON; }

void scaleFocalAndCentre(Intrinsics& value, float s)
{
    value.fx *= s;
    value.fy *= s;
    value.cx *= s;
    value.cy *= s;
}

// The factor comes from the width alone and is applied to fy and cy too; height is only stored.
// For example, 648 × 486 to 324 × 243 halves all four values.
Intrinsics rescaledTo(const Intrinsics& source, int32_t width, int32_t height)
{
    Intrinsics result = source;
    const float s = float(width) / float(source.width);
    result.width = width;
    result.height = height;
    scaleFocalAndCentre(result, s);
    return result;
}

Intrinsics invalidIntrinsics()
{
    return Intrinsics();
}

} // namespace

// With NaN in every field the object fails isValid and does not even equal itself under
// operator==.
Intrinsics::Intrinsics()
    : fx(kNaN), fy(kNaN), cx(kNaN), cy(kNaN), k1(kNaN), k2(kNaN), p1(kNaN), p2(kNaN), k3(kNaN)
{
}

// k3 comes before p1 and p2 in the arguments but after them in the initialiser list; positional
// callers must keep to the argument order.
Intrinsics::Intrinsics(int32_t w, int32_t h, float fx_, float fy_, float cx_, float cy_,
                       float k1_, float k2_, float k3_, float p1_, float p2_)
    : width(w), height(h), fx(fx_), fy(fy_), cx(cx_), cy(cy_), k1(k1_), k2(k2_), p1(p1_),
      p2(p2_), k3(k3_)
{
}

bool Intrinsics::operator==(const Intrinsics& o) const
{
    return width == o.width && height == o.height && withinEpsilon(fx, o.fx) &&
           withinEpsilon(fy, o.fy) && withinEpsilon(cx, o.cx) && withinEpsilon(cy, o.cy) &&
           withinEpsilon(k1, o.k1) && withinEpsilon(k2, o.k2) && withinEpsilon(p1, o.p1) &&
           withinEpsilon(p2, o.p2) && withinEpsilon(k3, o.k3);
}

bool Intrinsics::isValid() const
{
    if (width <= 0 || height <= 0)
        return false;
    // One sum tests all nine values, since a NaN or an infinity in any of them leaves the total
    // non-finite. The sign of the focal lengths is not looked at.
    const float sum = fx + fy + cx + cy + k1 + k2 + p1 + p2 + k3;
    return std::isfinite(sum);
}

Intrinsics Intrinsics::Identity(int32_t w, int32_t h)
{
    return Intrinsics(w, h, 1, 1, 0, 0, 0, 0, 0, 0, 0);
}

Intrinsics Intrinsics::Zero()
{
    Intrinsics zero;
    // Overwrites the NaNs of the default constructor. The zero size still makes the result fail
    // isValid.
    std::memset(static_cast<void*>(&zero), 0, sizeof(zero));
    return zero;
}

void Intrinsics::setIdentity(int32_t w, int32_t h) { *this = Identity(w, h); }

bool Intrinsics::k1k2k3p1p2AreZero() const
{
    // NaN never equals 0, so unset coefficients do not count as zero distortion.
    return k1 == 0 && k2 == 0 && k3 == 0 && p1 == 0 && p2 == 0;
}

bool Intrinsics::k3p1p2AreZero() const { return k3 == 0 && p1 == 0 && p2 == 0; }

bool Intrinsics::p1p2AreZero() const { return p1 == 0 && p2 == 0; }

bool Intrinsics::hasSameDistortionAs(const Intrinsics& o) const
{
    return withinEpsilon(k1, o.k1) && withinEpsilon(k2, o.k2) && withinEpsilon(k3, o.k3) &&
           withinEpsilon(p1, o.p1) && withinEpsilon(p2, o.p2);
}

void Intrinsics::setZeroDistortion()
{
    k1 = k2 = p1 = p2 = k3 = 0;
}

// Clears the distortion, then searches for a focal length at which chosen border pixels of this
// image fall inside or outside the source image. Size and centre stay fixed, and fx and fy change
// by the same factor. When the search cannot run, the distortion is still cleared and the focal
// length kept.
void Intrinsics::setZeroDistortion(MatchingStrategy strategy, const Intrinsics& source)
{
    setZeroDistortion();
    // A source without a usable model (NaN, empty) makes every test pixel fall outside or
    // inside forever: keep the focal length.
    if (!source.isValid() || !(fx > 0) || !(fy > 0) || !std::isfinite(cx) || !std::isfinite(cy))
        return;
    if (strategy != EdgeMidpoints && strategy != LeftMidpoint && strategy != Corners)
        return;

    float f[2] = {fx, fy};
    // Takes a pixel of this undistorted image to the source image through the trial focal length
    // and the k1 and k2 terms. f is captured by reference, so each call sees the latest step.
    auto mapsInside = [&](float u, float v) {
        const float x = (u - cx) / f[0];
        const float y = (v - cy) / f[1];
        const float r2 = x * x + y * y;
        const float g = 1 + source.k1 * r2 + source.k2 * r2 * r2;
        const float mu = source.fx * g * x + source.cx;
        const float mv = source.fy * g * y + source.cy;
        return mu >= 0 && mv >= 0 && mu < float(source.width) && mv < float(source.height);
    };
    // A shorter focal length gives a border pixel a larger normalised coordinate, which widens the
    // view; grow does the reverse.
    auto shrink = [&] {
        f[0] *= kFocalStep;
        f[1] *= kFocalStep;
    };
    auto grow = [&] {
        f[0] /= kFocalStep;
        f[1] /= kFocalStep;
    };
    const float w = float(width);
    const float h = float(height);

    switch (strategy) {
    case EdgeMidpoints: {
        // Shrinks until the top midpoint leaves the source, then grows until all four midpoints
        // are inside. Starting from outside makes the second loop stop at the first focal length
        // that fits, to within one step.
        for (int i = 0; i < kMaxFocalSteps && mapsInside(cx, 0.5f); ++i)
            shrink();
        for (int i = 0; i < kMaxFocalSteps; ++i) {
            if (mapsInside(cx, 0.5f) && mapsInside(0.5f, cy) && mapsInside(cx, h - 0.5f) &&
                mapsInside(w - 0.5f, cy))
                break;
            grow();
        }
        break;
    }
    case LeftMidpoint:
        for (int i = 0; i < kMaxFocalSteps && mapsInside(0.5f, cy); ++i)
            shrink();
        break;
    case Corners:
        // Goes on while either of the two opposite corners is still inside, so both end up outside
        // unless the step limit is reached.
        for (int i = 0; i < kMaxFocalSteps; ++i) {
            if (!mapsInside(0, 0) && !mapsInside(w - 1, h - 1))
                break;
            shrink();
        }
        break;
    }
    fx = f[0];
    fy = f[1];
}

void Intrinsics::setZeroDistortionAndHorizontalFOV(float degrees)
{
    setZeroDistortion();
    // The ratio must be taken before fx is overwritten. A width of 640 at 90 degrees gives fx =
    // 320 / tan 45° = 320, and fy follows in proportion.
    const float ratio = fy / fx;
    fx = float((width * 0.5) / std::tan(degrees * 0.5 / 57.29577951308232));
    fy = fx * ratio;
}

// Rewrites (u - cx) / fx as u · (1 / fx) + (-cx / fx), so the result used as a projection
// normalises a pixel. With fx = 500 and cx = 250 it holds 0.002 and -0.5, taking u = 500 to 0.5.
// Size and coefficients are copied unchanged.
Intrinsics Intrinsics::inverted() const
{
    Intrinsics r = *this;
    r.fx = 1 / fx;
    r.fy = 1 / fy;
    r.cx = -cx / fx;
    r.cy = -cy / fy;
    return r;
}

void Intrinsics::fillFrom(FillingStrategy strategy, const Intrinsics& other, int32_t w,
                          int32_t h)
{
    if (strategy != Scale && strategy != ScaleCenterVertically && strategy != ScalePyramid)
        return;
    const float s = float(w) / float(other.width);
    // Working on a copy lets other be this same object.
    Intrinsics r = other;
    r.width = w;
    r.height = h;
    scaleFocalAndCentre(r, s);
    // Moves the centre by half the height gained or lost. From 640 × 480 to 320 × 180 with cy =
    // 240: 120 + (180 - 240) / 2 = 90.
    if (strategy == ScaleCenterVertically)
        r.cy = s * other.cy + (float(h) - s * float(other.height)) * 0.5f;
    else if (strategy == ScalePyramid) {
        r.cx += 0.25f;
        r.cy += 0.25f;
    }
    *this = r;
}

Intrinsics Intrinsics::closestRoundQVGALikeIntrinsics() const
{
    const int32_t w = width;
    const int32_t h = height;
    switch (w) {
    case 1296:
    case 2592:
    case 648: {
        // A height of 486 or 972 divides by 243 and keeps that row count; 968 is 4 · 242 and gets
        // 242.
        const int32_t newHeight = (h % 243 == 0 && h % 242 != 0) ? 243 : 242;
        return rescaledTo(*this, 324, newHeight);
    }
    case 1632:
    case 3264:
    case 816:
    case 408:
        return rescaledTo(*this, 408, 306);
    case 1440:
        return rescaledTo(*this, 320, 240);
    case 1920:
        return rescaledTo(*this, 320, 180);
    case 2016:
    case 4032:
    case 1008:
    case 504:
        return rescaledTo(*this, 504, 378);
    case 2048:
    case 1024:
    case 512:
        return rescaledTo(*this, 512, 384);
    case 1280:
    case 640: {
        // The factor is 2 or 4, so 1280 × 720 becomes 320 × 180 and 1280 × 960 becomes 320 × 240.
        // Other heights at these widths return unset intrinsics.
        const int32_t factor = w / 320;
        if (h == 180 * factor)
            return rescaledTo(*this, 320, 180);
        if (h == 240 * factor)
            return rescaledTo(*this, 320, 240);
        return invalidIntrinsics();
    }
    default:
        return *this;
    }
}

Intrinsics Intrinsics::scaledToSize(const Intrinsics& in, int32_t w, int32_t h, int mode)
{
    if (!in.isValid()) {
        Intrinsics invalid;
        invalid.width = 0;
        invalid.height = 0;
        return invalid;
    }
    // An equal size returns before the quarter-pixel shift, so mode has no effect then.
    if (w == in.width && h == in.height)
        return in;
    // Each axis has its own factor here, so a change of aspect ratio stretches the image, unlike
    // the width-only scaling of fillFrom.
    const float sx = float(w) / float(in.width);
    const float sy = float(h) / float(in.height);
    Intrinsics r = in;
    r.width = w;
    r.height = h;
    r.fx = in.fx * sx;
    r.fy = in.fy * sy;
    r.cx = in.cx * sx;
    r.cy = in.cy * sy;
    if (mode == 0) {
        r.cx += 0.25f;
        r.cy += 0.25f;
    }
    return r;
}

void Intrinsics::distortPixel(float& x, float& y, const Intrinsics& in)
{
    // Both coordinates are read before either is overwritten. With xn = 0.5, yn = 0 and k1 = 0.1
    // alone, r2 is 0.25, radial 1.025 and xd 0.5125.
    const float xn = (x - in.cx) / in.fx;
    const float yn = (y - in.cy) / in.fy;
    const float r2 = xn * xn + yn * yn;
    const float radial = 1 + in.k1 * r2 + in.k2 * r2 * r2 + in.k3 * r2 * r2 * r2;
    const float xd = xn * radial + 2 * in.p1 * xn * yn + in.p2 * (r2 + 2 * xn * xn);
    const float yd = yn * radial + in.p1 * (r2 + 2 * yn * yn) + 2 * in.p2 * xn * yn;
    x = xd * in.fx + in.cx;
    y = yd * in.fy + in.cy;
}

void Intrinsics::undistortPixel(float& x, float& y, const Intrinsics& in)
{
    const float xd = (x - in.cx) / in.fx;
    const float yd = (y - in.cy) / in.fy;
    // Starts from the distorted point and repeatedly divides out the distortion evaluated at the
    // current estimate. For xd = 0.5125 and k1 = 0.1 the estimates run 0.4994, 0.50003, towards
    // 0.5. The round count is fixed, with no convergence test.
    float xn = xd;
    float yn = yd;
    for (int i = 0; i < kUndistortIterations; ++i) {
        const float r2 = xn * xn + yn * yn;
        const float radial = 1 + in.k1 * r2 + in.k2 * r2 * r2 + in.k3 * r2 * r2 * r2;
        const float dx = 2 * in.p1 * xn * yn + in.p2 * (r2 + 2 * xn * xn);
        const float dy = in.p1 * (r2 + 2 * yn * yn) + 2 * in.p2 * xn * yn;
        xn = (xd - dx) / radial;
        yn = (yd - dy) / radial;
    }
    x = xn * in.fx + in.cx;
    y = yn * in.fy + in.cy;
}

bool intrinsicsNearlyEqual(const Intrinsics& a, const Intrinsics& b, float tolerance)
{
    if (a.width != b.width || a.height != b.height)
        return false;
    const float av[9] = {a.fx, a.fy, a.cx, a.cy, a.k1, a.k2, a.p1, a.p2, a.k3};
    const float bv[9] = {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.p1, b.p2, b.k3};
    for (int i = 0; i < 9; ++i) {
        const bool aNaN = std::isnan(av[i]);
        const bool bNaN = std::isnan(bv[i]);
        // Unlike operator==, two NaNs in the same field count as equal, so two unset cameras of
        // the same size match.
        if (aNaN || bNaN) {
            if (aNaN != bNaN)
                return false;
            continue;
        }
        // The negated comparison also rejects a NaN difference, as between two equal infinities.
        if (!(std::fabs(av[i] - bv[i]) <= tolerance))
            return false;
    }
    return true;
}

} // namespace KV
