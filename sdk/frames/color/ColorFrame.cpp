/*
 * Gives callers a value-like colour frame whose data sits in a payload shared between copies. The
 * accessors read metadata, planes or rectification from that payload and answer with -1, null, 0,
 * a default or a NaN matrix when the part they need is absent. Size functions go through the
 * matching data function first, so a null pointer comes with size 0. Undistorting returns another
 * frame, while the downsampling calls write into a payload, so sharing matters there.
 */
#include "frames/color/ColorFrameThat.h"

#include "frames/camera/CameraModel.h"
#include "frames/codecs/PngFiles.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/mesh/MeshData.h"

#include <cmath>
#include <limits>

namespace KV {

namespace {

constexpr float kNearPlane = 0.1f;
constexpr float kFarPlane = 20.0f;

Matrix4 fromPose(const float p[7])
{
    Matrix4 m;
    m.fromExtrinsics(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    return m;
}

// Adding the values tests them all at once, since a NaN or an infinity in any of them leaves the
// sum non-finite.
bool usableFisheye(const FisheyeIntrinsics& kb)
{
    return kb.width > 0 && kb.height > 0 && kb.fx > 0 && kb.fy > 0 &&
           std::isfinite(kb.fx + kb.fy + kb.cx + kb.cy + kb.k1 + kb.k2 + kb.k3 + kb.k4);
}

} // namespace

ColorFrame::ColorFrame() : m_that(new That) {}
// Takes ownership of that, which the destructor deletes; null gets a new one, so m_that is never
// null.
ColorFrame::ColorFrame(That* that) : m_that(that ? that : new That) {}
// Copies the payload pointer, not the pixels: both frames then refer to the same data, each
// through its own That.
ColorFrame::ColorFrame(const ColorFrame& other) : m_that(new That(other.m_that->payload)) {}
ColorFrame& ColorFrame::operator=(const ColorFrame& other)
{
    m_that->payload = other.m_that->payload;
    return *this;
}
ColorFrame::~ColorFrame() { delete m_that; }

bool ColorFrame::isValid() const
{
    return m_that->payload && m_that->payload->metadata.intrinsics.isValid();
}

int ColorFrame::width() const { return isValid() ? m_that->payload->metadata.intrinsics.width : -1; }

int ColorFrame::height() const
{
    return isValid() ? m_that->payload->metadata.intrinsics.height : -1;
}

Intrinsics ColorFrame::intrinsics() const
{
    return m_that->payload ? m_that->payload->metadata.intrinsics : Intrinsics();
}

const uint8_t* ColorFrame::yData() const
{
    return isValid() && m_that->payload->lumaIsWhole() ? m_that->payload->planes->luma.pixels.data()
                                                       : nullptr;
}

uint64_t ColorFrame::ySize() const
{
    if (!yData())
        return 0;
    const CameraImage& luma = m_that->payload->planes->luma;
    // The smaller value wins, so a caller reading this many bytes from yData() stays inside the
    // block even if stride times height says more.
    return std::min<uint64_t>(uint64_t(luma.height) * uint64_t(luma.stride), luma.pixels.size());
}

const uint8_t* ColorFrame::cbcrData() const
{
    // Emptiness is tested separately from chromaIsWhole(), so a frame without chroma gives null
    // and not a pointer to no bytes.
    return isValid() && m_that->payload->chromaIsWhole() && !m_that->payload->planes->chroma.pixels.empty()
               ? m_that->payload->planes->chroma.pixels.data()
               : nullptr;
}

uint64_t ColorFrame::cbcrSize() const
{
    if (!cbcrData())
        return 0;
    const PixelImage& chroma = m_that->payload->planes->chroma;
    // Chroma has half the luma rows, so a height of 480 counts 240 rows of chroma stride.
    const uint64_t rows = uint64_t(m_that->payload->planes->luma.height / 2);
    return std::min<uint64_t>(rows * uint64_t(chroma.stride), chroma.pixels.size());
}

const uint8_t* ColorFrame::rgbData() const
{
    if (!isValid())
        return nullptr;
    const CameraImage* rgb = m_that->payload->rgb();
    return rgb ? rgb->pixels.data() : nullptr;
}

uint64_t ColorFrame::rgbSize() const
{
    if (!rgbData())
        return 0;
    const CameraImage* rgb = m_that->payload->rgb();
    return uint64_t(rgb->height) * uint64_t(rgb->stride);
}

double ColorFrame::timestamp() const
{
    return computeColorFrameTiming(m_that->payload->metadata).midExposure;
}

double ColorFrame::endOfExposureTimestamp() const
{
    const ColorFrameTiming t = computeColorFrameTiming(m_that->payload->metadata);
    return t.exposureStart + t.duration;
}

double ColorFrame::presentationTimestamp() const { return m_that->payload->metadata.timestamp; }
double ColorFrame::arrivalTimestamp() const { return m_that->payload->metadata.arrivalTimestamp; }
double ColorFrame::endOfPreprocessingTimestamp() const
{
    return m_that->payload->metadata.endOfPreprocessingTimestamp;
}

ColorFrame ColorFrame::undistorted() const
{
    const std::shared_ptr<ColorFrameData>& payload = m_that->payload;
    // With neither distortion nor a usable fisheye model there is nothing to undo, and the result
    // shares this frame's payload.
    if (!payload->hasDistortion() && !usableFisheye(payload->metadata.kannalaBrandt))
        return ColorFrame(new That(payload));
    const uint8_t kind = payload->metadata.cameraKind;
    return ColorFrame(new That(payload->undistortedPayload(kind == 2 || kind == 6)));
}

Matrix4 ColorFrame::firstCameraFromCameraExtrinsic() const
{
    return fromPose(m_that->payload->metadata.cameraPose);
}

Matrix4 ColorFrame::firstCameraFromRectifiedCameraExtrinsic() const
{
    const auto& r = m_that->payload->rectification;
    // Without rectification the matrix is NaN, not identity, so using it unchecked shows up in the
    // results.
    return r && r->data ? fromPose(r->data->rectifiedPose) : Matrix4::nan();
}

Intrinsics ColorFrame::rectifiedIntrinsics() const
{
    const auto& r = m_that->payload->rectification;
    return r && r->data ? r->data->rectifiedIntrinsics : Intrinsics();
}

Matrix4 ColorFrame::rawFromRectified() const
{
    const auto& r = m_that->payload->rectification;
    if (!r || !r->data)
        return Matrix4::nan();
    const double* t = r->data->rawFromRectified;
    Matrix4 m;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            m.atRowCol(row, c) = float(t[row + 3 * c]);
    m.m[12] = float(t[9]);
    m.m[13] = float(t[10]);
    m.m[14] = float(t[11]);
    return m;
}

void ColorFrame::copyRectificationMesh(Mesh& mesh) const
{
    bv::BigMesh& data = bigMeshOf(mesh);
    // Cleared before the check, so a frame without rectification leaves the mesh empty and not
    // with its old content.
    data.clear();
    const auto& r = m_that->payload->rectification;
    if (!r || !r->data)
        return;
    const RectificationData& rect = *r->data;
    for (const RectificationData::Point2& p : rect.meshPositions) {
        // The flat mesh is lifted to z = 0, and each vertex gets the same fixed normal so that
        // both lists stay equally long.
        data.vertices.push_back({p.x, p.y, 0.0f});
        data.normals.push_back({1.0f, 0.0f, 0.0f});
    }
    // An incomplete last triple is dropped: seven indices give two faces. Writing the bound as i +
    // 2 also avoids the wrap that size() - 2 would have on an empty list.
    for (size_t i = 0; i + 2 < rect.meshIndices.size(); i += 3)
        data.faces.push_back({int32_t(rect.meshIndices[i]), int32_t(rect.meshIndices[i + 1]),
                              int32_t(rect.meshIndices[i + 2])});
    for (const RectificationData::Point2& p : rect.meshTexCoords)
        data.texCoords.push_back({p.x, p.y});
}

Matrix4 ColorFrame::glProjectionMatrix() const
{
    return bv::glProjectionMatrixFromIntrinsics(intrinsics(), kNearPlane, kFarPlane);
}

void ColorFrame::downsample2x(ColorFrame& target, bool lumaOnly) const
{
    // When both frames share a payload, the target gets a fresh one first; otherwise the result
    // would overwrite the source while it is being read.
    if (target.m_that->payload == m_that->payload)
        target.m_that->payload = ColorFrameData::create();
    m_that->payload->downsample2xInto(*target.m_that->payload, lumaOnly);
}

void ColorFrame::downsample4x4InPlace(bool lumaOnly)
{
    // Works on the payload directly with no copy first, so other frames that share it see the
    // reduced image too.
    m_that->payload->downsample4x4InPlace(lumaOnly);
}

bool ColorFrame::saveImageToPngFile(const std::string& path) const
{
    ColorFrameData& payload = *m_that->payload;
    const CameraImage& luma = payload.planes->luma;
    if (!payload.lumaIsWhole())
        return false;
    // Whole chroma selects the colour file. If the RGB conversion then gives null, the call fails
    // and does not fall back to grey; grey is written only when chroma is empty or incomplete.
    if (!payload.planes->chroma.pixels.empty() && payload.chromaIsWhole()) {
        const CameraImage* rgb = payload.rgb();
        return rgb && savePngFromRgbImage(rgb->pixels.data(), rgb->width, rgb->height,
                                          rgb->stride, path);
    }
    return savePngFromGrayImage(luma.pixels.data(), luma.width, luma.height, luma.stride, path);
}

ColorFrame createColorFrameFromRawData(const uint8_t*, const uint8_t*, const uint8_t*, uint64_t,
                                       uint64_t, double)
{
    return ColorFrame();
}

} // namespace KV
