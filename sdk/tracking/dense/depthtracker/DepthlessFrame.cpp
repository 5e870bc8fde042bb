/*
 * Gates frames without depth by the last status code and prepares their metadata in a local copy,
 * so out changes only when that copy passes isValid.
 */
#include "tracking/dense/depthtracker/DepthlessFrame.h"

#include "tracking/dense/depthtracker/DepthTrackingStatus.h"

#include <cmath>

namespace bv {

bool mayTrackWithoutDepth(int32_t lastStatusCode)
{
    return lastStatusCode > kDepthTrackingAnchoring;
}

bool metadataForDepthlessFrame(const DepthImageMetadata& last, DepthImageMetadata& out)
{
    DepthImageMetadata copy = last;
    copy.recordedTimestamp = NAN;
    copy.arrivalTimestamp = NAN;
    copy.syncId = -1;
    if (!copy.isValid())
        return false;
    out = copy;
    return true;
}

} // namespace bv
