#include "tracking/planes/SegmentingPlaneDetector.h"

void SegmentingPlaneDetector::detect(const PlaneDetectionSettings& settings,
                                     const PointImage& points, std::vector<PointImagePlane>& planes,
                                     std::vector<std::int32_t>& pointCounts,
                                     std::vector<std::int32_t>& candidates)
{
    PlaneSegmenterConfig config;
    config.cellSize = settings.cellSize;
    config.minPlanePixels = settings.minPlanePixels;
    config.distanceThreshold = settings.distanceThreshold;
    config.noiseQuadratic = settings.noiseQuadratic;
    config.noiseLinear = settings.noiseLinear;
    config.noiseConstant = settings.noiseConstant;
    config.windowCellsX = settings.windowCellsX;
    config.windowCellsY = settings.windowCellsY;
    segmentPlanes(config, points, m_segmentation);
    planes = m_segmentation.planes;
    pointCounts = m_segmentation.pixelCounts;
    candidates = m_segmentation.centralPlanes;
}
