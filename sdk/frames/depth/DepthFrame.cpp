#include "frames/depth/DepthFrameThat.h"

#include "frames/camera/CameraModel.h"
#include "frames/codecs/PngFiles.h"
#include "frames/mesh/MeshData.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace KV {

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Entries of the RGBA colour ramp and the raw value from which pixels count as empty.
constexpr int kRampEntries = 2049;
constexpr int kRampTop = 2048;
constexpr int kNoRawDepth = 2047;

bool hasDistortion(const Intrinsics& in)
{
    return !(in.k1 == 0 && in.k2 == 0 && in.k3 == 0 && in.p1 == 0 && in.p2 == 0);
}

// Rows of width floats of a float image, packed (the images this frame makes already are).
const float* packedRows(const DepthImage& image) { return reinterpret_cast<const float*>(image.pixels.data()); }

bool imageHolds(const DepthImage& image, int width, int height)
{
    return image.width == width && image.height == height && image.stride == int64_t(width) * 4 &&
           image.pixels.size() >= uint64_t(width) * uint64_t(height) * 4;
}

Matrix4 rigidFromPose(const float p[7])
{
    const float sum = p[0] + p[1] + p[2] + p[3] + p[4] + p[5] + p[6];
    Matrix4 m;
    if (!std::isfinite(sum))
        return Matrix4::nan();
    m.fromExtrinsics(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    return m;
}

} // namespace

DepthFrame::DepthFrame() : m_that(new That) {}
DepthFrame::DepthFrame(That* that) : m_that(that ? that : new That) {}
DepthFrame::DepthFrame(const DepthFrame& other) : m_that(new That(*other.m_that)) {}
DepthFrame& DepthFrame::operator=(const DepthFrame& other)
{
    if (this != &other)
        *m_that = *other.m_that;
    return *this;
}
DepthFrame::~DepthFrame() { delete m_that; }

bool DepthFrame::isValid() const
{
    return m_that->payload && m_that->payload->metadata.isValid();
}

int DepthFrame::width() const
{
    return isValid() ? m_that->payload->metadata.recordedIntrinsics.width : -1;
}

int DepthFrame::height() const
{
    return isValid() ? m_that->payload->metadata.recordedIntrinsics.height : -1;
}

Intrinsics DepthFrame::intrinsics() const
{
    return m_that->payload ? m_that->payload->metadata.recordedIntrinsics : Intrinsics();
}

double DepthFrame::timestamp() const
{
    return isValid() ? m_that->payload->metadata.computeExposureTiming().midExposure : kNaN;
}

double DepthFrame::arrivalTimestamp() const
{
    return isValid() ? m_that->payload->metadata.arrivalTimestamp : kNaN;
}

const float* DepthFrame::depthInMillimeters() const
{
    if (!isValid() || !m_that->payload->prepareMillimeters())
        return nullptr;
    const DepthImage& image = m_that->payload->millimeterImage;
    return imageHolds(image, width(), height()) ? packedRows(image) : nullptr;
}

const float* DepthFrame::depthInMeters() const
{
    const float* millimetres = depthInMillimeters();
    if (!millimetres)
        return nullptr;
    const uint64_t revision = m_that->payload->revision();
    const size_t count = size_t(width()) * size_t(height());
    if (!m_that->metres || m_that->metresRevision != revision || m_that->metres->size() != count) {
        m_that->metres = std::make_shared<std::vector<float>>(count);
        convertMillimetresToMetres(millimetres, count, m_that->metres->data());
        m_that->metresRevision = revision;
    }
    return m_that->metres->data();
}

const uint16_t* DepthFrame::convertDepthToUShortInMillimeters() const
{
    const float* millimetres = depthInMillimeters();
    if (!millimetres)
        return nullptr;
    const uint64_t revision = m_that->payload->revision();
    const size_t count = size_t(width()) * size_t(height());
    if (!m_that->millimetreShorts || m_that->millimetreShortsRevision != revision ||
        m_that->millimetreShorts->size() != count) {
        m_that->millimetreShorts = std::make_shared<std::vector<uint16_t>>(count);
        convertMillimetresToUShort(millimetres, count, m_that->millimetreShorts->data());
        m_that->millimetreShortsRevision = revision;
    }
    return m_that->millimetreShorts->data();
}

const uint8_t* DepthFrame::convertDepthToRgba() const
{
    if (!isValid())
        return nullptr;
    const int w = width();
    const int h = height();
    That& t = *m_that;
    if (t.rgbaWidth != w || t.rgbaHeight != h) {
        t.rgbaWidth = w;
        t.rgbaHeight = h;
        t.rgbaMinDepth = 0;
        t.rgbaMaxDepth = kRampTop;
        t.rgbaTable.resize(kRampEntries);
        for (int i = 0; i < kRampEntries; ++i) {
            const float v = float(i) / float(kRampTop);
            t.rgbaTable[i] = int32_t(v * v * v * 6.0f * 6.0f * 256.0f);
        }
        t.rgbaPixels.resize(size_t(w) * size_t(h) * 4);
        std::memset(t.rgbaZeroColour, 0, 4);
    }
    if (!t.payload->prepareShiftImage() || !imageHolds(t.payload->shiftImage, w, h))
        return nullptr;
    const float* source = packedRows(t.payload->shiftImage);
    uint8_t* out = t.rgbaPixels.data();
    for (size_t i = 0, n = size_t(w) * size_t(h); i < n; ++i, out += 4) {
        const float v = source[i];
        // Truncated to 32 bits, low 16 bits unsigned; NaN and out-of-range values count as 0.
        const int32_t truncated = (v > -2147483520.0f && v < 2147483520.0f) ? int32_t(v) : 0;
        int value = int(uint16_t(uint32_t(truncated) & 0xFFFFu));
        if (value >= kNoRawDepth)
            value = 0;
        if (value < t.rgbaMinDepth)
            value = t.rgbaMinDepth;
        if (value > t.rgbaMaxDepth)
            value = t.rgbaMaxDepth;
        const int index = value - t.rgbaMinDepth;
        if (index == 0) {
            std::memcpy(out, t.rgbaZeroColour, 4);
            continue;
        }
        const int32_t entry = t.rgbaTable[size_t(index)];
        const uint8_t u = uint8_t(entry & 255);
        uint8_t r = 255, g = 255, b = 255;
        switch (entry >> 8) {
        case 0: r = 255; g = uint8_t(255 - u); b = uint8_t(255 - u); break;
        case 1: r = 255; g = u; b = 0; break;
        case 2: r = uint8_t(255 - u); g = 255; b = 0; break;
        case 3: r = 0; g = 255; b = u; break;
        case 4: r = 0; g = uint8_t(255 - u); b = 255; break;
        case 5: r = 0; g = 0; b = uint8_t(255 - u); break;
        default: break;
        }
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out[3] = 255;
    }
    return t.rgbaPixels.data();
}

float DepthFrame::operator()(int x, int y) const
{
    const float* millimetres = depthInMillimeters();
    if (!millimetres || x < 0 || y < 0 || x >= width() || y >= height())
        return kNaNf;
    return millimetres[size_t(y) * size_t(width()) + size_t(x)];
}

Vector3<float> DepthFrame::unprojectPoint(int row, int col) const
{
    const Vector3<float> none{kNaNf, kNaNf, kNaNf};
    const float d = (*this)(col, row);
    if (std::isnan(d))
        return none;
    const Intrinsics in = m_that->payload->metadata.recordedIntrinsics;
    float u = float(col) + 0.5f;
    float v = float(row) + 0.5f;
    if (hasDistortion(in))
        Intrinsics::undistortPixel(u, v, in);
    return {(u - in.cx) * d / in.fx, (v - in.cy) * d / in.fy, d};
}

Matrix4 DepthFrame::visibleCameraPoseInDepthCoordinateFrame() const
{
    if (!m_that->payload)
        return Matrix4::nan();
    for (int kind : {2, 1}) {
        float values[7];
        m_that->payload->metadata.references[kind].copyExtrinsicsTo(values);
        const Matrix4 pose = rigidFromPose(values);
        if (!pose.hasNan())
            return pose;
    }
    return Matrix4::nan();
}

bool DepthFrame::isRegisteredToCameraKind(int cameraKind) const
{
    return m_that->payload && m_that->payload->metadata.isRegisteredTo(cameraKind);
}

bool DepthFrame::applyExpensiveCorrection()
{
    return m_that->payload && m_that->payload->applyExpensiveCorrection();
}

Matrix4 DepthFrame::glProjectionMatrix() const
{
    if (!isValid())
        return Matrix4::nan();
    return m_that->payload->glProjectionMatrix();
}

bool DepthFrame::saveImageToPngFile(const std::string& path) const
{
    const float* millimetres = depthInMillimeters();
    if (!millimetres)
        return false;
    return savePngFromFloatImage(millimetres, width(), height(), int64_t(width()) * 4, path);
}

bool DepthFrame::saveImageAsPointCloudMesh(const std::string& path) const
{
    Mesh mesh;
    bv::BigMesh& data = bigMeshOf(mesh);
    const int w = width();
    const int h = height();
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            const Vector3<float> p = unprojectPoint(row, col);
            if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z))
                continue;
            data.vertices.push_back({p.x, p.y, p.z});
        }
    return mesh.writeToFile(path);
}

} // namespace KV

#include "frames/color/ColorFrameThat.h"

namespace KV {

bool DepthFrame::isRegisteredTo(const ColorFrame& colorFrame) const
{
    return isRegisteredToCameraKind(colorFrame.that()->payload->metadata.cameraKind);
}

} // namespace KV
