// KV::MultiCameraColorFrame: the public handle of a shared bv::MultiCameraColorFrame.

#include "frames/color/ColorFrameThat.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrameThat.h"

#include <cmath>
#include <stdexcept>

namespace KV {

namespace {

// Null means no frame, an index out of range, an empty camera slot or unusable intrinsics; callers
// turn it into -1, an empty colour frame or NaN instead of throwing. The pointer leads into the
// frame, so it is for use within the call, not for keeping.
const bv::MultiCameraColorFrame::Camera* validCamera(const MultiCameraColorFrame::That& that,
                                                     int index)
{
    const auto& frame = that.frame;
    if (!frame || index < 0 || index >= frame->cameraCount())
        return nullptr;
    const bv::MultiCameraColorFrame::Camera& camera = frame->cameraAt(index);
    if (!camera)
        return nullptr;
    const Intrinsics& in = camera->metadata.intrinsics;
    // One NaN or infinity among the nine parameters makes the sum NaN or infinite, so a single
    // isfinite covers them together.
    const float sum = in.fx + in.fy + in.cx + in.cy + in.k1 + in.k2 + in.p1 + in.p2 + in.k3;
    if (in.width <= 0 || in.height <= 0 || !std::isfinite(sum))
        return nullptr;
    return &camera;
}

// Camera i, whether valid or not; std::out_of_range when the frame has no such camera.
const std::shared_ptr<ColorFrameData>& existingCamera(const MultiCameraColorFrame::That& that,
                                                      int index)
{
    if (!that.frame)
        throw std::out_of_range("the multi-camera colour frame has no cameras");
    const auto& camera = that.frame->cameraAt(index);
    if (!camera)
        throw std::out_of_range("the multi-camera colour frame has no payload for this camera");
    return camera;
}

} // namespace

MultiCameraColorFrame::MultiCameraColorFrame() : m_that(new That) {}

// Takes ownership of the record, which the destructor deletes. A null argument is replaced by an
// empty record, so the other methods can use m_that without checking it.
MultiCameraColorFrame::MultiCameraColorFrame(That* that) : m_that(that ? that : new That) {}

// The copy gets its own record but shares the internal frame, so downsample4x4InPlace through one
// handle shows in the other.
MultiCameraColorFrame::MultiCameraColorFrame(const MultiCameraColorFrame& other)
    : m_that(new That(other.m_that->frame))
{
}

MultiCameraColorFrame& MultiCameraColorFrame::operator=(const MultiCameraColorFrame& other)
{
    // Replaces the shared frame and keeps this handle's own record, so there is no record to free
    // and self-assignment changes nothing.
    m_that->frame = other.m_that->frame;
    return *this;
}

MultiCameraColorFrame::~MultiCameraColorFrame() { delete m_that; }

int MultiCameraColorFrame::getNumberOfCameras() const
{
    return m_that->frame ? m_that->frame->cameraCount() : 0;
}

bool MultiCameraColorFrame::isValid(int cameraIndex) const
{
    return validCamera(*m_that, cameraIndex) != nullptr;
}

int MultiCameraColorFrame::width(int cameraIndex) const
{
    const auto* camera = validCamera(*m_that, cameraIndex);
    return camera ? (*camera)->metadata.intrinsics.width : -1;
}

int MultiCameraColorFrame::height(int cameraIndex) const
{
    const auto* camera = validCamera(*m_that, cameraIndex);
    return camera ? (*camera)->metadata.intrinsics.height : -1;
}

ColorFrame MultiCameraColorFrame::getColorFrame(int cameraIndex) const
{
    const auto* camera = validCamera(*m_that, cameraIndex);
    return camera ? ColorFrame(new ColorFrame::That(*camera)) : ColorFrame();
}

// Hands out the camera's payload as it stands, with no warping here. Unlike getColorFrame it
// accepts a camera with unusable intrinsics, and it throws std::out_of_range for a missing frame
// or payload instead of returning an empty colour frame.
ColorFrame MultiCameraColorFrame::undistorted(int cameraIndex) const
{
    return ColorFrame(new ColorFrame::That(existingCamera(*m_that, cameraIndex)));
}

double MultiCameraColorFrame::timestamp(int cameraIndex) const
{
    return computeColorFrameTiming(existingCamera(*m_that, cameraIndex)->metadata).midExposure;
}

double MultiCameraColorFrame::endOfExposureTimestamp(int cameraIndex) const
{
    const ColorFrameTiming t = computeColorFrameTiming(existingCamera(*m_that, cameraIndex)->metadata);
    return t.exposureStart + t.duration;
}

double MultiCameraColorFrame::arrivalTimestamp(int cameraIndex) const
{
    return existingCamera(*m_that, cameraIndex)->metadata.arrivalTimestamp;
}

double MultiCameraColorFrame::endOfPreprocessingTimestamp(int cameraIndex) const
{
    return existingCamera(*m_that, cameraIndex)->metadata.endOfPreprocessingTimestamp;
}

Matrix4 MultiCameraColorFrame::firstCameraFromCameraExtrinsic(int cameraIndex) const
{
    const auto* camera = validCamera(*m_that, cameraIndex);
    if (!camera)
        return Matrix4::nan();
    const float* p = (*camera)->metadata.cameraPose;
    Matrix4 m;
    m.fromExtrinsics(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    return m;
}

Matrix4 MultiCameraColorFrame::firstCameraRawFromFirstCameraRectified() const
{
    // Rᵀ and −Rᵀ·t of the rectified-from-raw pose.
    Pose3f pose;
    if (m_that->frame)
        pose = m_that->frame->rectificationPose();
    Matrix4 m;
    for (int r = 0; r < 3; ++r) {
        // The transpose of a rotation is its inverse, hence the swapped indices. m[9] to m[11]
        // hold the translation: with an identity rotation and a translation of (1, 2, 3) the last
        // column becomes (-1, -2, -3). The bottom row is left as Matrix4's constructor made it.
        for (int c = 0; c < 3; ++c)
            m.atRowCol(r, c) = pose.r(c, r);
        m.atRowCol(r, 3) = -(pose.r(0, r) * pose.m[9] + pose.r(1, r) * pose.m[10] +
                             pose.r(2, r) * pose.m[11]);
    }
    return m;
}

// const covers the handle only: the request goes to the internal frame, which other handles may
// share.
void MultiCameraColorFrame::convertKBToPH(bool rectify, bool setPinholeIntrinsics,
                                          double focalScale, bool rectificationFlag,
                                          bool warpFlag) const
{
    if (!m_that->frame)
        throw std::out_of_range("the multi-camera colour frame has no cameras");
    m_that->frame->convertFisheyeToPinhole(rectify, setPinholeIntrinsics, focalScale, nullptr,
                                           rectificationFlag, warpFlag);
}

void MultiCameraColorFrame::downsample4x4InPlace(bool lumaOnly)
{
    for (int i = 0; i < getNumberOfCameras(); ++i)
        if (const auto* camera = validCamera(*m_that, i))
            (*camera)->downsample4x4InPlace(lumaOnly);
}

void MultiCameraColorFrame::downsampleColorFrames2x(MultiCameraColorFrame& out,
                                                    bool lumaOnly) const
{
    // The result is built aside and installed in the last step, so out may be this same frame: its
    // cameras stay readable throughout the loop.
    auto target = std::make_shared<bv::MultiCameraColorFrame>();
    for (int i = 0; i < getNumberOfCameras(); ++i) {
        auto half = ColorFrameData::create();
        // An invalid camera has no image to halve: it stays an empty camera.
        if (const auto* camera = validCamera(*m_that, i)) {
            half->setMetadata((*camera)->metadata);
            (*camera)->downsample2xInto(*half, lumaOnly);
        }
        // Added even when empty, so that camera indices agree with the source and the current
        // camera index copied below still fits.
        target->addCamera(half);
    }
    if (m_that->frame) {
        target->setCurrentCameraIndex(m_that->frame->currentCameraIndex());
        target->setRectificationPose(m_that->frame->rectificationPose());
    }
    out.m_that->frame = std::move(target);
}

} // namespace KV
