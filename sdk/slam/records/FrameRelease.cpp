/*
 * Gives back the memory of a frame's features, grids and match lists, and on request its keypoints
 * and camera records, while its identity and poses stay.
 */
#include "slam/records/Frame.h"

#include <utility>

namespace bv {
namespace slam {

namespace {

// Empties a container and gives its memory back.
template <typename T>
void freeStorage(T& value)
{
    // The temporary takes the old buffer and frees it at once; clear() would keep the capacity.
    T().swap(value);
}

void releaseKeypointSet(KeypointSet& set) { set = KeypointSet(); }

} // namespace

void Frame::releaseData(bool dropImageData, bool keepKeypoints)
{
    if (!keepKeypoints) {
        releaseKeypointSet(detectedKeypoints);
        releaseKeypointSet(griddedKeypoints);
    }
    featureGrid.clearAndRelease();
    for (FrameImageData& record : cameras) {
        if (!keepKeypoints) {
            releaseKeypointSet(record.detectedKeypoints);
            releaseKeypointSet(record.griddedKeypoints);
        }
        record.featureGrid.clearAndRelease();
        freeStorage(record.matchListA);
        freeStorage(record.matchListB);
        freeStorage(record.matchListC);
        freeStorage(record.matchListD);
    }
    // This takes the records' keypoints along even when keepKeypoints is set; the frame's own
    // remain.
    if (dropImageData)
        freeStorage(cameras);
    freeStorage(pointFeatures);
    freeStorage(lineFeatures);
    freeStorage(freePointSlots);
    freeStorage(freeLineSlots);
}

} // namespace slam
} // namespace bv
