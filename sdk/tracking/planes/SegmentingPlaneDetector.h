#pragma once

// The plane detector of camera placement: segments the point image into planes by region growing
// (segmentPlanes) with the settings it is given; the candidates are the planes that reach the
// image's central window. Keeps its label image between calls.

#include "calibration/geometry/PlaneDetector.h"
#include "tracking/planes/PlaneSegmenter.h"

class SegmentingPlaneDetector : public PlaneDetector
{
public:
    void detect(const PlaneDetectionSettings& settings, const PointImage& points,
                std::vector<PointImagePlane>& planes, std::vector<std::int32_t>& pointCounts,
                std::vector<std::int32_t>& candidates) override;

    // The labels of the last call (PlaneSegmentation::kNoPlane where no plane was found).
    const PlaneSegmentation& lastSegmentation() const { return m_segmentation; }

private:
    PlaneSegmentation m_segmentation;
};
