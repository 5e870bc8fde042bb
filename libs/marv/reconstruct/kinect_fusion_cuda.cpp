/*
 * Runs depth fusion on the graphics card through kfusion and turns its results into world poses,
 * images and meshes. The public class forwards its calls to an implementation object that exists
 * once initialize has run, and that object in turn owns the kfusion pipeline, which is missing
 * when its creation failed; so each layer does its own null check. A depth frame is sampled to
 * millimetres on the host, uploaded and tracked, and the resulting pose goes from tracker to world
 * coordinates. Meshing goes the other way: the volume is downloaded and run through the CPU
 * marching cubes.
 */
#include <marv/reconstruct/kinect_fusion_cuda.h>

#include <marv/reconstruct/cpu_tsdf_volume.h>
#include <marv/reconstruct/cuda_fusion_setup.h>
#include <marv/reconstruct/cuda_tracking_advisor.h>
#include <marv/reconstruct/kinect_fusion_pose_helper.h>
#include <marv/reconstruct/kinfu-cuda/device_query.h>
#include <marv/reconstruct/kinfu-cuda/kinfu.h>
#include <marv/reconstruct/marching_cubes.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <map>
#include <string>

namespace marv {

namespace {

cv::Affine3f affineFromMat(const cv::Mat& m)
{
    // The conversion lets the loop read elements as float whatever depth the input has; at<float>
    // on a double matrix would misread its bytes. The input must have at least 4 rows and 4
    // columns.
    cv::Mat floats;
    m.convertTo(floats, CV_32F);
    cv::Matx44f matrix;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            matrix(r, c) = floats.at<float>(r, c);
    return cv::Affine3f(matrix);
}

cv::Mat matFromAffine(const cv::Affine3f& a)
{
    // The true asks for a deep copy. Without it the result would point into the argument's
    // storage, which is gone after the statement when the caller passes a temporary, as addImage
    // does.
    return cv::Mat(a.matrix, true);
}

} // namespace

// All state of the GPU back end.
class KinectFusionCudaImpl : public KinectFusion
{
public:
    KinectFusionCudaImpl() = default;
    ~KinectFusionCudaImpl() override;

    void initialize(const Params& params) override;
    bool isSupported(const Params& params) const override;
    // Changes only the reported pose, not the pipeline's own; the next tracked frame replaces its
    // camera transform.
    void setCurrentPose(const ntk::Pose3D& pose) override { m_currentPose = pose; }
    bool addImage(const ntk::RGBDImage& frame, bool firstOfCamera) override;
    ntk::Pose3D currentPose() const override { return m_currentPose; }
    ntk::Pose3D toVolumePose(const ntk::Pose3D& worldPose) const override { return m_poses.toVolumePose(worldPose); }
    ntk::Pose3D toWorldPose(const ntk::Pose3D& volumePose) const override { return m_poses.toWorldPose(volumePose); }
    void computeMesh(ntk::Mesh& mesh) override;
    bool isTrackingLost() const override { return m_advisor.isTrackingLost(); }
    void renderCurrentView(cv::Mat& image, const SensorDescription& sensor) override;
    void renderView(cv::Mat& image, const SensorDescription& sensor, const ntk::Pose3D& worldPose) override;

    int failureCount() const { return m_advisor.failureCount(); }

private:
    // One render target per camera serial.
    struct RenderBuffer
    {
        // Kept between calls so that repeated renders for one serial go through the same device
        // and host buffers.
        kfusion::cuda::DeviceBuffer2D image;
        std::vector<int32_t> pixels;
    };

    void render(cv::Mat& image, const SensorDescription& sensor, const cv::Affine3f* pose);

    std::unique_ptr<kfusion::KinFu> m_pipeline;
    ntk::Pose3D m_currentPose;
    KinectFusionPoseHelper m_poses;
    // Host copy of the sampled depth, rows * cols values without padding; sized by initialize and
    // refilled for each frame.
    std::vector<uint16_t> m_depthMillimetres;
    kfusion::cuda::DeviceBuffer2D m_depthDevice;
    std::map<std::string, RenderBuffer> m_renderBuffers;
    CudaTrackingAdvisor m_advisor;
    int m_factor = 1;
};

KinectFusionCudaImpl::~KinectFusionCudaImpl()
{
    // Members are destroyed in reverse order of declaration, so without this the device buffers
    // declared below the pipeline would go before it.
    m_pipeline.reset();
}

void KinectFusionCudaImpl::initialize(const Params& params)
{
    KinectFusion::initialize(params);
    // Releases the old pipeline before the new one is built, so that the two never need GPU memory
    // at the same time.
    m_pipeline.reset();
    m_factor = params.subsamplingFactor();
    m_advisor.reset();

    setCurrentPose(params.cameraPose);
    m_poses.initialCameraPose = params.cameraPose;
    m_poses.volumePose = params.volumePose;
    // Must follow the two pose assignments and precede the use of trackerStartMatrix below, so
    // that the pipeline starts from the new poses.
    m_poses.update();

    const kfusion::KinFuParams pipelineParams = makeCudaPipelineParams(params, affineFromMat(m_poses.trackerStartMatrix));
    try {
        m_pipeline = std::make_unique<kfusion::KinFu>(pipelineParams);
    } catch (const std::exception& e) {
        ntk::hub::setError(QStringLiteral("Cannot initialize tracker. Not enough available GPU memory?"));
        ntk_log_error("Cannot initialize tracker: %s", e.what());
        // A failed start leaves the pipeline null, the state the other methods test for: addImage
        // then returns false, while rendering and meshing log an error and leave their output
        // alone.
        m_pipeline.reset();
        return;
    }
    m_depthMillimetres.assign(size_t(pipelineParams.depth_rows) * size_t(pipelineParams.depth_cols), 0);
}

bool KinectFusionCudaImpl::isSupported(const Params& params) const
{
    static const bool supported = KinectFusionCuda::probeDevice(params.volumeSizeInCells);
    return supported;
}

bool KinectFusionCudaImpl::addImage(const ntk::RGBDImage& frame, bool /*firstOfCamera*/)
{
    if (!m_pipeline || frame.depth().empty())
        return false;
    const Params& p = params();
    kfusion::KinFuParams& pipelineParams = m_pipeline->params();
    const int rows = pipelineParams.depth_rows, cols = pipelineParams.depth_cols;

    const int valid = sampleDepthMillimetres(frame.depth(), m_factor, rows, cols, m_depthMillimetres);
    // Too few usable depth points: the frame is dropped before the pipeline or the advisor sees
    // it, so it changes neither the pose nor the failure state.
    if (valid < minSampledDepthPoints(p))
        return false;
    const int rowBytes = cols * int(sizeof(uint16_t));
    m_depthDevice.upload(m_depthMillimetres.data(), size_t(rowBytes), rows, rowBytes);

    const ntk::Pose3D depthPose = frame.info().depthPose();
    const float f = float(m_factor);
    // The intrinsics must match the sampled image, not the full one. With a factor of 2, a focal
    // length of 570 becomes 285 and an image centre of 320 becomes 160. They are set per frame
    // because they come with the frame.
    pipelineParams.intrinsics = kfusion::CameraIntrinsics(float(depthPose.focalX()) / f, float(depthPose.focalY()) / f,
                                                          float(depthPose.imageCenterX()) / f,
                                                          float(depthPose.imageCenterY()) / f);
    if (p.trackLossDetection) {
        // Asked anew for each frame, as the limits come from the advisor, which is told the
        // outcome of every processed frame.
        const CudaTrackingAdvisor::MotionLimits limits = m_advisor.limits(p);
        pipelineParams.max_rotation_per_frame = limits.maxRotation;
        pipelineParams.max_translation_per_frame = limits.maxTranslation;
    } else {
        m_pipeline->icp().setMinEigenRatios(0.0, 0.0);
    }

    // On failure the current pose stays that of the last success, or the one set.
    if (!m_pipeline->processFrame(m_depthDevice)) {
        m_advisor.onFailed(m_pipeline->status(), p.trackLossDetection);
        return false;
    }

    ntk::Pose3D tracker;
    tracker.setCameraTransformFromMat(matFromAffine(m_pipeline->getCameraPose(-1)));
    m_currentPose.setCameraTransform(m_poses.toWorldPose(tracker));
    // Fills in intrinsics only when the pose has none, so those given through initialize or
    // setCurrentPose are kept.
    if (!m_currentPose.hasCameraParams() && frame.calibration())
        m_currentPose.setIntrinsicsFromMat(frame.calibration()->depth_intrinsics);
    m_advisor.onTracked();
    return true;
}

// Draws the model from the given volume-space pose, or from the pipeline's own view when the pose
// is null, then downloads and unpacks it into the image.
void KinectFusionCudaImpl::render(cv::Mat& image, const SensorDescription& sensor, const cv::Affine3f* pose)
{
    if (!m_pipeline) {
        ntk_log_error("Tracker not initialized.");
        return;
    }
    const int rows = m_pipeline->params().depth_rows, cols = m_pipeline->params().depth_cols;
    RenderBuffer& buffer = m_renderBuffers[sensor.serial];
    if (pose)
        m_pipeline->renderImage(buffer.image, *pose, 0);
    else
        m_pipeline->renderImage(buffer.image, 0);
    // The download writes straight into this vector, so it must have its full size first. Rows are
    // packed: 640 columns make a step of 2560 bytes.
    buffer.pixels.resize(size_t(rows) * size_t(cols));
    buffer.image.download(buffer.pixels.data(), size_t(cols) * sizeof(int32_t));
    unpackRenderedPixels(buffer.pixels, rows, cols, image);
}

void KinectFusionCudaImpl::renderCurrentView(cv::Mat& image, const SensorDescription& sensor)
{
    render(image, sensor, nullptr);
}

void KinectFusionCudaImpl::renderView(cv::Mat& image, const SensorDescription& sensor, const ntk::Pose3D& worldPose)
{
    if (!m_pipeline) {
        ntk_log_error("Tracker not initialized.");
        return;
    }
    // The pipeline works in volume coordinates, so the world pose is converted before it is passed
    // on.
    const cv::Affine3f pose = affineFromMat(toVolumePose(worldPose).cameraTransformMatFloat());
    render(image, sensor, &pose);
}

// Downloads the whole volume, so host memory grows with the cube of the cell count: 256 cells per
// side need 64 MiB for the distances and 32 MiB for the weights. Without a pipeline the mesh keeps
// its old content.
void KinectFusionCudaImpl::computeMesh(ntk::Mesh& mesh)
{
    if (!m_pipeline) {
        ntk_log_error("Tracker not initialized.");
        return;
    }
    mesh.clear();
    std::vector<float> values;
    std::vector<int16_t> weights;
    m_pipeline->tsdf().downloadTsdf(values, weights);

    const Params& p = params();
    const int cells = p.volumeSizeInCells;
    CpuTsdfVolume volume(nullptr);
    volume.setFromArrays({cells, cells, cells}, p.volumeSizeInMeters, values.data(), weights.data());
    VoxelRange range;
    range.xEnd = range.yEnd = range.zEnd = cells;
    extractMesh(volume, 1, range, mesh, true);
    // The vertices come out in volume coordinates; this last step brings them into the world.
    mesh.applyTransform(m_poses.meshToWorld());
}

KinectFusionCuda::KinectFusionCuda() = default;

KinectFusionCuda::~KinectFusionCuda() = default;

void KinectFusionCuda::initialize(const Params& params)
{
    KinectFusion::initialize(params);
    // Destroys the previous implementation, and its GPU memory with it, before the next one
    // allocates its own.
    m_impl.reset();
    m_impl = std::make_unique<KinectFusionCudaImpl>();
    // The implementation stays in place even if its pipeline could not be created, so
    // initialized() being true does not mean that frames can be tracked.
    m_impl->initialize(params);
}

bool KinectFusionCuda::isSupported(const Params& params) const
{
    const KinectFusionCudaImpl probe;
    return probe.isSupported(params);
}

// Tests the device by building a complete pipeline at the requested volume size, which also shows
// whether the memory suffices. The trial is destroyed on return; any standard exception on the way
// counts as unsupported.
bool KinectFusionCuda::probeDevice(int volumeSizeInCells)
{
    try {
        kfusion::selectDevice(0);
        kfusion::printDeviceInfo(0);
        kfusion::KinFuParams params = kfusion::KinFuParams::defaultParams();
        params.volume_dims = cv::Vec3i(volumeSizeInCells, volumeSizeInCells, volumeSizeInCells);
        const kfusion::KinFu trial(params);
        return true;
    } catch (const std::exception& e) {
        ntk_log_error("Cannot use FusionTracker: %s", e.what());
        return false;
    }
}

void KinectFusionCuda::setCurrentPose(const ntk::Pose3D& pose)
{
    if (initialized())
        m_impl->setCurrentPose(pose);
}

bool KinectFusionCuda::addImage(const ntk::RGBDImage& frame, bool firstOfCamera)
{
    return initialized() && m_impl->addImage(frame, firstOfCamera);
}

ntk::Pose3D KinectFusionCuda::currentPose() const
{
    return initialized() ? m_impl->currentPose() : ntk::Pose3D();
}

ntk::Pose3D KinectFusionCuda::toVolumePose(const ntk::Pose3D& worldPose) const
{
    return initialized() ? m_impl->toVolumePose(worldPose) : ntk::Pose3D();
}

ntk::Pose3D KinectFusionCuda::toWorldPose(const ntk::Pose3D& volumePose) const
{
    return initialized() ? m_impl->toWorldPose(volumePose) : ntk::Pose3D();
}

void KinectFusionCuda::computeMesh(ntk::Mesh& mesh)
{
    if (initialized())
        m_impl->computeMesh(mesh);
}

bool KinectFusionCuda::isTrackingLost() const
{
    return initialized() && m_impl->isTrackingLost();
}

void KinectFusionCuda::renderCurrentView(cv::Mat& image, const SensorDescription& sensor)
{
    if (initialized())
        m_impl->renderCurrentView(image, sensor);
}

void KinectFusionCuda::renderView(cv::Mat& image, const SensorDescription& sensor, const ntk::Pose3D& worldPose)
{
    if (initialized())
        m_impl->renderView(image, sensor, worldPose);
}

// Logs an error on each call made before initialize; the forwarding methods then do nothing or
// return a default pose or false.
bool KinectFusionCuda::initialized() const
{
    if (m_impl)
        return true;
    ntk_log_error("Tracker not initialized.");
    return false;
}

int KinectFusionCuda::failureCount() const
{
    // Tests the pointer directly rather than through initialized(), so asking early gives 0
    // without an error in the log.
    return m_impl ? m_impl->failureCount() : 0;
}

} // namespace marv
