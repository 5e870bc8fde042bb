/*
 * Implements the copying and moving of one camera's record, plus the unset intrinsics its fields
 * start from. Copies are member-wise; a move is written by hand so that the source's vectors end
 * up empty, and the move constructor relies on the move assignment for the transfer. Plain values
 * are copied in a move, so the source keeps its ids, role, poses and owner link.
 */
#include "slam/records/FrameImageData.h"

#include <limits>
#include <utility>

namespace bv {
namespace slam {

namespace {

// Moves a vector and leaves the source empty, whatever the library does with a moved-from vector.
template <typename T>
void takeVector(std::vector<T>& target, std::vector<T>& source)
{
    // Clearing first means the swap hands the source an empty vector; the target's old storage
    // goes with it.
    target.clear();
    target.swap(source);
}

} // namespace

KV::Intrinsics unsetIntrinsics()
{
    // The default intrinsics have NaN parameters; the size is 0 until a camera is known.
    KV::Intrinsics intrinsics;
    intrinsics.width = 0;
    intrinsics.height = 0;
    return intrinsics;
}

FrameImageData::FrameImageData() : primaryMetadata(), secondaryMetadata() {}
FrameImageData::FrameImageData(const FrameImageData&) = default;
FrameImageData& FrameImageData::operator=(const FrameImageData&) = default;
FrameImageData::~FrameImageData() = default;

// The fields first take their in-class defaults, then the assignment overwrites them, including
// the two metadata records, which are not value-initialised here.
FrameImageData::FrameImageData(FrameImageData&& other) noexcept
{
    *this = std::move(other);
}

FrameImageData& FrameImageData::operator=(FrameImageData&& other) noexcept
{
    // Without this check a self-move would clear the vectors in takeVector.
    if (this == &other)
        return *this;
    // The transfer is listed field by field, so a new field must be added here or a move drops it.
    cameraRole = other.cameraRole;
    cameraKind = other.cameraKind;
    frameId = other.frameId;
    cameraIndex = other.cameraIndex;
    primaryMetadata = other.primaryMetadata;
    secondaryMetadata = other.secondaryMetadata;
    primaryIntrinsics = other.primaryIntrinsics;
    secondaryIntrinsics = other.secondaryIntrinsics;
    primaryImage = std::move(other.primaryImage);
    secondaryImage = std::move(other.secondaryImage);
    auxImageA = std::move(other.auxImageA);
    auxImageB = std::move(other.auxImageB);
    depthFrame = std::move(other.depthFrame);
    primaryDetectorCache = std::move(other.primaryDetectorCache);
    secondaryDetectorCache = std::move(other.secondaryDetectorCache);
    secondaryExtrinsics = other.secondaryExtrinsics;
    secondaryFromPrimary = other.secondaryFromPrimary;
    bodyFromCamera = other.bodyFromCamera;
    takeVector(matchListA, other.matchListA);
    takeVector(matchListB, other.matchListB);
    matchCountersAB[0] = other.matchCountersAB[0];
    matchCountersAB[1] = other.matchCountersAB[1];
    takeVector(matchListC, other.matchListC);
    takeVector(matchListD, other.matchListD);
    matchCountersCD[0] = other.matchCountersCD[0];
    matchCountersCD[1] = other.matchCountersCD[1];
    auxRecord = other.auxRecord;
    linearVelocity = other.linearVelocity;
    photometricValue = other.photometricValue;
    // Still names the source's frame; a record moved into another frame needs it re-pointed.
    owner = other.owner;
    cameraPose = other.cameraPose;
    inverseCameraPose = other.inverseCameraPose;
    gravityDirection = other.gravityDirection;
    detectedKeypoints = std::move(other.detectedKeypoints);
    griddedKeypoints = std::move(other.griddedKeypoints);
    takeVector(lineSegments, other.lineSegments);
    takeVector(lineSegmentDepths, other.lineSegmentDepths);
    featureGrid = std::move(other.featureGrid);
    auxHandle = std::move(other.auxHandle);
    primarySourceImage = std::move(other.primarySourceImage);
    secondarySourceImage = std::move(other.secondarySourceImage);
    return *this;
}

} // namespace slam
} // namespace bv
