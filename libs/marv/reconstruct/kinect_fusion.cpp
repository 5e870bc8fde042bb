/*
 * Fills the parameter record of the fusion back ends from defaults and a parameter set, and
 * derives the depth subsampling from it. The base class merely keeps the record; the volume and
 * tracking belong to the derived back ends.
 */
#include "kinect_fusion.h"

#include <ntk/image/image_helpers.h>
#include <ntk/utils/parameter_set.h>

#include <QVector3D>

namespace marv {

namespace {

// Has to match the default of volumeSizeInMeters, or the default volume is no longer centred on
// the world origin.
const std::array<float, 3> kDefaultVolumeSize{1.0f, 1.0f, 1.0f};

// The current field value is passed as the fallback, so an absent key leaves the default in place.
int readInt(const ntk::ParameterSet& set, const char* key, int value)
{
    return set.getParameter(QString::fromLatin1(key), value).toInt();
}

float readFloat(const ntk::ParameterSet& set, const char* key, float value)
{
    return set.getParameter(QString::fromLatin1(key), value).toFloat();
}

bool readBool(const ntk::ParameterSet& set, const char* key, bool value)
{
    return set.getParameter(QString::fromLatin1(key), value).toBool();
}

} // namespace

KinectFusion::Params::Params()
{
    volumePose.applyTransformAfter(cv::Vec3f(kDefaultVolumeSize[0] / 2, kDefaultVolumeSize[1] / 2,
                                             kDefaultVolumeSize[2] / 2),
                                   cv::Vec3f(0, 0, 0));
}

// Delegating first sets volumePose and the other defaults. The back-end choice, the motion limits
// and both poses are not read from the set, so a caller that needs other values assigns them
// afterwards.
KinectFusion::Params::Params(const ntk::ParameterSet& set) : Params()
{
    depthRows = readInt(set, "kinect_fusion_depth_rows", depthRows);
    depthCols = readInt(set, "kinect_fusion_depth_cols", depthCols);
    maxDepthImageWidth = readInt(set, "kinect_fusion_max_depth_image_width", maxDepthImageWidth);
    volumeSizeInCells = readInt(set, "kinect_fusion_volume_size_in_cells", volumeSizeInCells);
    const QString sizeKey = QStringLiteral("kinect_fusion_volume_size_in_meters");
    if (set.hasParameter(sizeKey)) {
        // A value that is no three-component vector reads as (0, 0, 0).
        const QVector3D size = set.getParameter(sizeKey).value<QVector3D>();
        volumeSizeInMeters = {size.x(), size.y(), size.z()};
    }
    tsdfTruncDist = readFloat(set, "kinect_fusion_tsdf_trunc_dist", tsdfTruncDist);
    icpMaxNeighborDistance =
        readFloat(set, "kinect_fusion_icp_max_neighbor_distance", icpMaxNeighborDistance);
    icpMaxNeighborAngle = readFloat(set, "kinect_fusion_icp_max_neighbor_angle", icpMaxNeighborAngle);
    icpMaxDepth = readFloat(set, "kinect_fusion_icp_max_depth", icpMaxDepth);
    minImageDepthPoints =
        readInt(set, "kinect_fusion_min_image_depth_points", minImageDepthPoints);
    minCameraMovement = readFloat(set, "kinect_fusion_min_camera_movement", minCameraMovement);
    realtime = readBool(set, "kinect_fusion_realtime", realtime);
    lockStep = readBool(set, "kinect_fusion_lock_step", lockStep);
    trackLossDetection = readBool(set, "kinect_fusion_track_loss_detection", trackLossDetection);
}

int KinectFusion::Params::subsamplingFactor() const
{
    // The integer division leaves widths below twice the limit at full size: with a limit of 640,
    // 1000 columns give 1, 1280 give 2, and 1920 give 3, rounded up to 4. A limit of 0 or less
    // turns subsampling off.
    const int ratio = maxDepthImageWidth > 0 ? depthCols / maxDepthImageWidth : 1;
    return ntk::nextPowerOfTwo(ratio);
}

KinectFusion::~KinectFusion() = default;

// An override has to call this for params() to return the new record.
void KinectFusion::initialize(const Params& params)
{
    m_params = params;
}

} // namespace marv
