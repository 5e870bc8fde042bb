// The raw copy of freshly detected keypoints, their undistortion in place and the rectangle the
// feature grid covers, for a frame's own camera and for a camera record.

#include "slam/records/Frame.h"
#include "slam/records/FrameImageData.h"

#include "frames/camera/FisheyeModel.h"

#include <vector>

namespace bv {
namespace slam {

namespace {

// Undistorts pixels of one camera: through its Kannala-Brandt model into the pinhole intrinsics
// when that model is valid, else through the raw Brown-Conrady intrinsics.
class PixelUndistorter
{
public:
    PixelUndistorter(const ImageMetadata& metadata, const KV::Intrinsics& pinhole)
        : m_metadata(metadata), m_pinhole(pinhole), m_fisheye(metadata.kannalaBrandt.isValid())
    {
    }
    void apply(float& x, float& y) const
    {
        if (m_fisheye) {
            const PixelPosition p =
                fisheyePixelToPinholePixel({x, y}, m_metadata.kannalaBrandt, m_pinhole);
            x = p.x;
            y = p.y;
            return;
        }
        KV::Intrinsics::undistortPixel(x, y, m_metadata.intrinsics);
    }
    void apply(std::vector<KeyPoint>& keypoints) const
    {
        for (KeyPoint& k : keypoints)
            apply(k.x, k.y);
    }

private:
    const ImageMetadata& m_metadata;
    const KV::Intrinsics& m_pinhole;
    bool m_fisheye;
};

struct GridSource {
    KeypointSet& detected;
    KeypointSet& gridded;
    const ImageMetadata& primaryMetadata;
    const ImageMetadata& secondaryMetadata;
    const KV::Intrinsics& primaryIntrinsics;
    const KV::Intrinsics& secondaryIntrinsics;
    int32_t cameraKind;
};

constexpr int32_t kStereoPairKind = 2;

void gather(const GridSource& s, FeatureGrid::Corner& minCorner, FeatureGrid::Corner& maxCorner)
{
    s.gridded.keypoints = s.detected.keypoints;
    s.gridded.secondaryKeypoints = s.detected.secondaryKeypoints;
    const KV::Intrinsics& raw = s.primaryMetadata.intrinsics;
    minCorner = {0.0f, 0.0f};
    maxCorner = {float(raw.width), float(raw.height)};
    if (raw.k1k2k3p1p2AreZero())
        return;

    const PixelUndistorter first(s.primaryMetadata, s.primaryIntrinsics);
    first.apply(s.detected.keypoints);
    first.apply(minCorner.x, minCorner.y);
    first.apply(maxCorner.x, maxCorner.y);
    if (s.cameraKind == kStereoPairKind)
        PixelUndistorter(s.secondaryMetadata, s.secondaryIntrinsics)
            .apply(s.detected.secondaryKeypoints);
}

} // namespace

void FrameImageData::gatherGridKeypoints(FeatureGrid::Corner& minCorner,
                                         FeatureGrid::Corner& maxCorner)
{
    gather({detectedKeypoints, griddedKeypoints, primaryMetadata, secondaryMetadata,
            primaryIntrinsics, secondaryIntrinsics, cameraKind},
           minCorner, maxCorner);
}

void Frame::gatherGridKeypoints(FeatureGrid::Corner& minCorner, FeatureGrid::Corner& maxCorner)
{
    gather({detectedKeypoints, griddedKeypoints, primaryMetadata, secondaryMetadata,
            primaryIntrinsics, secondaryIntrinsics, cameraKind},
           minCorner, maxCorner);
}

} // namespace slam
} // namespace bv
