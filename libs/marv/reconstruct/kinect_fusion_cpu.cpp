#include "kinect_fusion_cpu_impl.h"

#include <marv/reconstruct/free_space_check.h>
#include <marv/reconstruct/marching_cubes.h>
#include <marv/reconstruct/parallel_work.h>
#include <ntk/gui/direct_image_window_manager.h>

#include <ntk/hub/hub_functions.h>
#include <ntk/image/depth_filters.h>
#include <ntk/mesh/mesh.h>
#include <ntk/thread/physical_cores.h>
#include <ntk/thread/worker_thread_pool.h>
#include <ntk/utils/debug.h>

#include <algorithm>
#include <cmath>

namespace marv {

namespace {

const char* const kAdviceName = "kinfu_advice";
const char* const kGoBackAdvice = "Go back to last pose.";
const char* const kMovedTooFastAdvice = "Moved too fast or not enough geometry.";
const char* const kDebugWindowName = "cpu-kinfu";
// More failures in a row than this make the tracking lost.
constexpr int kLostAfterFailures = 4;
// From this many failures in a row on, the stricter rotation limit applies.
constexpr int kStrictLimitsAfterFailures = 5;
// The failure that reports its reason (the sixth in a row: five came before it).
constexpr int kReportedFailure = 5;
// From this many earlier failures on, every failure asks the user to go back.
constexpr int kGoBackAfterFailures = 30;
constexpr double kPi = 3.14159265358979;
// A tracked frame fails when more of its points than this share (of those that fall on the model)
// lie in space the model saw empty. Frames tracked right stay below 0.01 on recorded hand-held
// scans (up to 0.02 in real time, against raycasts a few frames old); a pose that lags 4 cm or
// more behind the camera puts 0.05 to 0.11 there (less when the fit slides along the walls
// instead, which then goes unnoticed as before). Frames the ICP threw several centimetres off at
// the fastest turns of recorded scans reach 0.03 to 0.25: they fail too, which keeps them out of
// the model, and the next frame pulls the pose back (see estimateImagePose).
constexpr double kMaxFreeSpaceShare = 0.04;
// Rows of the re-projected view per work item of the pool.
constexpr int kRenderBandRows = 16;

std::shared_ptr<vortk::WorkerThreadPool> makeFusionPool()
{
    // One core is left to the caller's tracking. On a single core the count is 0, which the pool
    // takes as one thread per physical core.
    return std::make_shared<vortk::WorkerThreadPool>("CPUFusion", vortk::physicalCoreCount() - 1);
}

} // namespace

ntk::RGBDImage frameWithDepth(const ntk::RGBDImage& frame, const cv::Mat& depth)
{
    ntk::RGBDImage view;
    view.depthRef() = depth;
    view.depthMaskRef() = frame.depthMask();
    view.infoRef() = frame.info();
    return view;
}

void copyDepthInsideMask(const cv::Mat& depth, const cv::Mat& mask, cv::Mat& out)
{
    if (depth.empty() || mask.size() != depth.size() || mask.type() != CV_8UC1 ||
        depth.type() != CV_32FC1) {
        depth.copyTo(out);
        zeroDepthOutsideMask(out, mask);
        return;
    }
    out.create(depth.size(), CV_32FC1);
    for (int r = 0; r < depth.rows; ++r) {
        const float* d = depth.ptr<float>(r);
        const uint8_t* m = mask.ptr<uint8_t>(r);
        float* o = out.ptr<float>(r);
        for (int c = 0; c < depth.cols; ++c)
            o[c] = m[c] != 0 ? d[c] : 0.0f;
    }
}

void zeroDepthOutsideMask(cv::Mat& depth, const cv::Mat& mask)
{
    if (depth.empty() || mask.size() != depth.size() || mask.type() != CV_8UC1)
        return;
    for (int r = 0; r < depth.rows; ++r) {
        float* d = depth.ptr<float>(r);
        const uint8_t* m = mask.ptr<uint8_t>(r);
        for (int c = 0; c < depth.cols; ++c) {
            if (m[c] == 0)
                d[c] = 0.0f;
        }
    }
}

// --- KinectFusionCpu ---------------------------------------------------------------------------

KinectFusionCpu::KinectFusionCpu() : m_impl(std::make_unique<Impl>()) {}

KinectFusionCpu::~KinectFusionCpu() = default;

void KinectFusionCpu::initialize(const Params& params)
{
    KinectFusion::initialize(params);
    m_impl->initialize(params);
}

bool KinectFusionCpu::isSupported(const Params&) const
{
    return true;
}

void KinectFusionCpu::setCurrentPose(const ntk::Pose3D& pose)
{
    m_impl->poseHelper.currentPose = pose;
    m_impl->lastTrackedPose = pose;
}

bool KinectFusionCpu::addImage(const ntk::RGBDImage& frame, bool firstOfCamera)
{
    return m_impl->addImage(frame, firstOfCamera);
}

ntk::Pose3D KinectFusionCpu::currentPose() const
{
    return m_impl->poseHelper.currentPose;
}

ntk::Pose3D KinectFusionCpu::toVolumePose(const ntk::Pose3D& worldPose) const
{
    return m_impl->poseHelper.toVolumePose(worldPose);
}

ntk::Pose3D KinectFusionCpu::toWorldPose(const ntk::Pose3D& volumePose) const
{
    return m_impl->poseHelper.toWorldPose(volumePose);
}

void KinectFusionCpu::computeMesh(ntk::Mesh& mesh)
{
    m_impl->computeMesh(mesh);
}

bool KinectFusionCpu::isTrackingLost() const
{
    return m_impl->consecutiveFailures > kLostAfterFailures;
}

void KinectFusionCpu::renderCurrentView(cv::Mat& image, const SensorDescription&)
{
    m_impl->renderCurrentView(image);
}

void KinectFusionCpu::renderView(cv::Mat&, const SensorDescription& sensor,
                                 const ntk::Pose3D& worldPose)
{
    m_impl->renderView(sensor, worldPose);
}

int KinectFusionCpu::fusedFrameCount() const
{
    return m_impl->fusedFrames.load();
}

void KinectFusionCpu::waitForPendingFusion()
{
    m_impl->meshingThread.waitUntilIdle();
}

void KinectFusionCpu::setFusionDelay(FusionDelay delay)
{
    m_impl->meshingThread.setFusionDelay(std::move(delay));
}

// --- Impl --------------------------------------------------------------------------------------

KinectFusionCpu::Impl::Impl() : Impl(makeFusionPool()) {}

KinectFusionCpu::Impl::Impl(const std::shared_ptr<vortk::WorkerThreadPool>& pool)
    : volume(pool), raycaster(pool), tracker(pool), meshingThread(this)
{
    rateEstimator.rate = -1;
    meshingThread.start();
}

KinectFusionCpu::Impl::~Impl()
{
    meshingThread.stop();
}

void KinectFusionCpu::Impl::initialize(const Params& p)
{
    // A new initialisation drops the previous model: a frame still being fused ends first.
    meshingThread.waitUntilIdle();
    params = p;
    consecutiveFailures = 0;
    framesSinceFusion = 0;
    frameNumber = 0;
    const int f = params.subsamplingFactor();

    {
        std::lock_guard<std::mutex> lock(trackerLock);
        tracker.cosMaxNormalAngle = std::cos(params.icpMaxNeighborAngle);
        tracker.maxPointDistance = params.icpMaxNeighborDistance;
        tracker.levels = icpLevelCount(params.depthRows / f);
        if (!params.trackLossDetection) {
            tracker.minRotationConditioning = 0;
            tracker.minTranslationConditioning = 0;
            tracker.trackLossChecks = false;
        }
    }

    // Cubic cells of the volume's mean size; each axis gets as many as fit.
    const int n = params.volumeSizeInCells;
    const std::array<float, 3>& size = params.volumeSizeInMeters;
    const float product = size[0] * size[1] * size[2];
    const double cell = std::pow(double(product) / double(int64_t(n) * n * n), 0.3333333333333333);
    const std::array<int, 3> resolution{int(size[0] / cell + 1), int(size[1] / cell + 1),
                                        int(size[2] / cell + 1)};
    {
        std::lock_guard<std::mutex> lock(volumeLock);
        volume = CpuTsdfVolume(volume.threadPool());
        volume.setResolution(resolution, size);
        volume.setTruncationDistance(params.tsdfTruncDist);
        region = DepthRegion();
    }
    {
        std::lock_guard<std::mutex> lock(trackerLock);
        referencePyramid = IcpPyramid();
        referenceFrame = 0;
        std::lock_guard<std::mutex> modelGuard(modelLock);
        lastShade = cv::Mat();
        lastPoints = cv::Mat();
        lastNormals = cv::Mat();
        lastDepth = cv::Mat();
    }
    {
        std::lock_guard<std::mutex> lock(raycastLock);
        raycaster.setSubsampling(f);
    }

    poseHelper.volumePose = params.volumePose;
    poseHelper.initialCameraPose = params.cameraPose;
    poseHelper.currentPose = poseHelper.initialCameraPose;
    lastTrackedPose = poseHelper.currentPose;
    poseHelper.update();
    modelView = cv::Mat();
    initialized = true;
}

bool KinectFusionCpu::Impl::addImage(const ntk::RGBDImage& frame, bool firstOfCamera)
{
    if (frame.depth().empty() || !initialized)
        return false;
    if (frame.depth().type() != CV_32FC1) {
        ntk_log_error("CPU fusion: the frame's depth is not in metres (32-bit float).");
        return false;
    }
    const int f = params.subsamplingFactor();
    const int number = ++frameNumber;

    // Depth outside the reconstruction mask is neither tracked nor fused.
    copyDepthInsideMask(frame.depth(), frame.depthMask(), maskedDepth);

    bool hasModel;
    {
        std::lock_guard<std::mutex> lock(modelLock);
        hasModel = !lastPoints.empty();
    }

    bool tracked = true;
    bool first = false;
    if (hasModel) {
        if (!firstOfCamera) {
            if (params.realtime && params.lockStep)
                meshingThread.waitUntilIdle();
            else if (params.realtime)
                waitForRecentModel(number);
            ntk::Pose3D pose = poseHelper.currentPose;
            pose.shrinkIntrinsics(f);
            // At full resolution the masked depth is tracked as it is (the pyramid only reads it).
            if (f == 1)
                trackingDepth = maskedDepth;
            else
                ntk::subsampleFloatImage(maskedDepth, trackingDepth, f);
            initializeFromRawDepthMap(sourcePyramid, tracker.levels, trackingDepth, pose,
                                      params.icpMaxDepth, true, volume.threadPool().get());
            {
                std::lock_guard<std::mutex> lock(trackerLock);
                tracked = estimateImagePose(referencePyramid, sourcePyramid);
            }
            consecutiveFailures = tracked ? 0 : consecutiveFailures + 1;
        }
    } else {
        publishAdvice("");
        first = true;
    }

    rateEstimator.tick();

    if (tracked) {
        if (first) {
            fuseFrame(frameWithDepth(frame, maskedDepth), poseHelper.currentPose, number);
        } else if (params.realtime) {
            // The view is re-projected from the raycast in hand before the fusion starts: on the
            // pool, idle now, instead of beside the fusion's passes on the same cores.
            renderFromLastPose();
            meshingThread.submit(frame, maskedDepth, poseHelper.currentPose, number);
            return tracked;
        } else if (framesSinceFusion > fuseSkipLimit) {
            fuseFrame(frameWithDepth(frame, maskedDepth), poseHelper.currentPose, number);
            framesSinceFusion = 0;
        } else {
            ++framesSinceFusion;
        }
    }
    // The user sees the model at the current pose, tracked or not.
    renderFromLastPose();
    return tracked;
}

// Tracking compares the new frame with the model raycast from the pose of an earlier frame. The
// farther the camera has moved since, the less the two views share and the more the point-to-plane
// fit slides along what they do share (an orbit around a round object, a plane); such a slide
// still converges and passes every check, so it goes unnoticed and the next fusions build on it.
// Fusing at most every few frames is harmless, tracking many frames against one old raycast is
// not: a fusion that falls behind must hold the caller back rather than let the model age.
void KinectFusionCpu::Impl::waitForRecentModel(int number)
{
    int age;
    {
        std::lock_guard<std::mutex> lock(trackerLock);
        age = number - referenceFrame;
    }
    if (age > maxReferenceAge() && meshingThread.hasPendingFrame())
        meshingThread.waitUntilIdle();
}

bool KinectFusionCpu::Impl::estimateImagePose(const IcpPyramid& reference, IcpPyramid& source)
{
    const bool strict = consecutiveFailures > kStrictLimitsAfterFailures;
    const double degrees =
        strict ? params.maxRotationDegreesAfterFailures : params.maxRotationDegrees;
    const double translation = strict ? params.maxTranslationAfterFailures : params.maxTranslation;
    tracker.cosMaxRotation = std::cos(degrees * kPi / 180.0);
    tracker.maxSquaredTranslation = translation * translation;

    const ntk::Pose3D predicted = source.pose;
    bool tracked = tracker.updateSourcePose(reference, source);
    // The ICP can converge on the predicted pose when the camera moved beyond its pairing
    // distance; the frame then lands in front of the model, which the ICP's own checks miss.
    bool inFreeSpace = false;
    if (tracked && params.trackLossDetection &&
        freeSpaceViolationShare(reference, source, predicted, source.pose, FreeSpaceCheck(),
                                volume.threadPool().get()) > kMaxFreeSpaceShare) {
        tracker.failureReason = CpuIcpTracker::InsideSeenFreeSpace;
        tracked = false;
        inFreeSpace = true;
    }
    if (tracked) {
        poseHelper.currentPose = source.pose;
        poseHelper.currentPose.scaleIntrinsics(params.subsamplingFactor());
        lastTrackedPose = poseHelper.currentPose;
        if (consecutiveFailures > 0)
            publishAdvice("");
        return true;
    }

    // A frame in seen free space is not fused, but the next frame starts from the pose the ICP
    // reached: a lone fit thrown off at a fast turn is pulled back by the next frame, where
    // starting two frames back would widen the gap. Once tracking counts as lost the pose goes
    // back to the last tracked frame's, where the user is asked to return.
    if (consecutiveFailures + 1 > kLostAfterFailures) {
        poseHelper.currentPose = lastTrackedPose;
    } else if (inFreeSpace) {
        poseHelper.currentPose = source.pose;
        poseHelper.currentPose.scaleIntrinsics(params.subsamplingFactor());
    }

    const int earlier = consecutiveFailures;
    if (earlier == 0)
        firstFailureReason = tracker.failureReason;
    if (earlier > kGoBackAfterFailures)
        publishAdvice(kGoBackAdvice);
    if (earlier == kReportedFailure) {
        const char* reason = "did not converge or not enough depth data";
        const char* advice = kGoBackAdvice;
        switch (firstFailureReason) {
        case CpuIcpTracker::NotFullyConstrained:
            reason = "not fully constrained";
            advice = kMovedTooFastAdvice;
            break;
        case CpuIcpTracker::RotatedTooFar:
        case CpuIcpTracker::MovedTooFar:
        case CpuIcpTracker::InsideSeenFreeSpace:
            reason = "camera moved too fast";
            advice = kMovedTooFastAdvice;
            break;
        case CpuIcpTracker::NotEnoughOverlap:
            reason = "not enough overlap";
            advice = kMovedTooFastAdvice;
            break;
        default:
            break;
        }
        ntk_log_error("CPU tracking failed: %s. (TrackLossDetectionEnabled:%d)", reason,
                      params.trackLossDetection ? 1 : 0);
        // The person scanning sees the failure too, not only the log.
        ntk::hub::setError(QStringLiteral("CPU tracking failed: %1.").arg(QLatin1String(reason)));
        publishAdvice(advice);
    }
    return false;
}

void KinectFusionCpu::Impl::fuseFrame(const ntk::RGBDImage& frame, const ntk::Pose3D& pose,
                                      int number)
{
    const ntk::Pose3D cameraToVolume = poseHelper.cameraToVolume(pose);
    const ntk::Pose3D volumeToCamera = poseHelper.volumeToCamera(pose);
    const ntk::Pose3D volumeToWorld = poseHelper.volumeToWorld(pose);
    ntk::Pose3D trackingPose = pose;
    trackingPose.shrinkIntrinsics(params.subsamplingFactor());
    const SensorDescription sensor(frame.info().grabberType, frame.info().serial,
                                   frame.calibration());

    std::lock_guard<std::mutex> volumeGuard(volumeLock);
    region = computeDepthRegion(frame);
    volume.integrate(frame, region, cameraToVolume, volumeToCamera);
    fusedFrames.fetch_add(1);

    std::lock_guard<std::mutex> raycastGuard(raycastLock);
    raycaster.raycast(region, volume, cameraToVolume, volumeToCamera, volumeToWorld, sensor);
    // The coarser levels of the next reference are built before the tracker is held up; its
    // finest level is the raycast itself, handed over below without a copy.
    buildReferencePyramid(nextReference, tracker.levels, trackingPose, raycaster.points(),
                          raycaster.normals(), volume.threadPool().get(), true);

    std::lock_guard<std::mutex> trackerGuard(trackerLock);
    {
        // The raycast's images become the last ones; the raycaster keeps the previous ones to
        // render into next time. Nothing else refers to those any more: the reference pyramid
        // that shared them is replaced under the same locks.
        std::lock_guard<std::mutex> modelGuard(modelLock);
        raycaster.swapImages(lastPoints, lastNormals, lastShade, lastDepth);
    }
    std::swap(referencePyramid, nextReference);
    if (!nextReference.points.empty()) {
        // The old finest level is the raycaster's to write into now; the coarser levels are kept
        // to be rebuilt in place.
        nextReference.points[0] = cv::Mat();
        nextReference.normals[0] = cv::Mat();
    }
    referenceFrame = number;
}

void KinectFusionCpu::Impl::prepareTracking()
{
    std::lock_guard<std::mutex> lock(trackerLock);
    tracker.prepareReference(referencePyramid);
}

// Re-projects the last raycast into the current pose (no depth test: later pixels win), then
// fills single-pixel holes with the mean of their non-black 4-neighbours. Bands of rows go to the
// pool: each pixel keeps the highest index of the raycast pixels landing on it, which is the one
// that a pass in row-major order would have left there.
void KinectFusionCpu::Impl::renderFromLastPose()
{
    vortk::WorkerThreadPool* pool = volume.threadPool().get();
    cv::Mat& warped = warpedView;
    {
        std::lock_guard<std::mutex> lock(modelLock);
        if (lastPoints.empty())
            return;
        const int rows = lastPoints.rows, cols = lastPoints.cols;
        const size_t pixels = size_t(rows) * size_t(cols);
        if (warpSourceCount != pixels) {
            warpSources = std::make_unique<std::atomic<int32_t>[]>(pixels);
            warpSourceCount = pixels;
        }
        std::atomic<int32_t>* sources = warpSources.get();
        const int bands = (rows + kRenderBandRows - 1) / kRenderBandRows;
        parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
            const size_t first = size_t(band) * kRenderBandRows * size_t(cols);
            const size_t last = std::min(pixels, first + size_t(kRenderBandRows) * size_t(cols));
            for (size_t k = first; k < last; ++k)
                sources[k].store(-1, std::memory_order_relaxed);
        });
        ntk::Pose3D pose = poseHelper.currentPose;
        pose.shrinkIntrinsics(params.subsamplingFactor());
        const double* p = pose.matrixViews().projection; // column-major
        parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
            const int rowEnd = std::min(rows, (band + 1) * kRenderBandRows);
            for (int i = band * kRenderBandRows; i < rowEnd; ++i) {
                const cv::Vec3f* points = lastPoints.ptr<cv::Vec3f>(i);
                for (int j = 0; j < cols; ++j) {
                    const cv::Vec3f& x = points[j];
                    if (std::isnan(x[0]))
                        continue;
                    const double qx = p[0] * x[0] + p[4] * x[1] + p[8] * x[2] + p[12];
                    const double qy = p[1] * x[0] + p[5] * x[1] + p[9] * x[2] + p[13];
                    const double qz = p[2] * x[0] + p[6] * x[1] + p[10] * x[2] + p[14];
                    const float u = float(qx / qz) + 0.5f, v = float(qy / qz) + 0.5f;
                    if (!(u > -1.0f && u < float(cols) && v > -1.0f && v < float(rows)))
                        continue;
                    const int32_t source = int32_t(i) * cols + j;
                    std::atomic<int32_t>& slot = sources[size_t(int(v)) * size_t(cols) + size_t(int(u))];
                    int32_t held = slot.load(std::memory_order_relaxed);
                    while (held < source && !slot.compare_exchange_weak(held, source, std::memory_order_relaxed))
                        ;
                }
            }
        });
        warped.create(lastShade.size(), CV_8UC3);
        parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
            const int rowEnd = std::min(rows, (band + 1) * kRenderBandRows);
            for (int r = band * kRenderBandRows; r < rowEnd; ++r) {
                cv::Vec3b* out = warped.ptr<cv::Vec3b>(r);
                const std::atomic<int32_t>* row = sources + size_t(r) * size_t(cols);
                for (int c = 0; c < cols; ++c) {
                    const int32_t source = row[c].load(std::memory_order_relaxed);
                    out[c] = source >= 0 ? lastShade.ptr<cv::Vec3b>(source / cols)[source % cols]
                                         : cv::Vec3b(0, 0, 0);
                }
            }
        });
    }

    modelView.create(warped.size(), CV_8UC3);
    const cv::Vec3b black(0, 0, 0);
    const int bands = (warped.rows + kRenderBandRows - 1) / kRenderBandRows;
    parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
        const int rowEnd = std::min(warped.rows, (band + 1) * kRenderBandRows);
        for (int r = band * kRenderBandRows; r < rowEnd; ++r) {
            const cv::Vec3b* row = warped.ptr<cv::Vec3b>(r);
            cv::Vec3b* out = modelView.ptr<cv::Vec3b>(r);
            std::copy(row, row + warped.cols, out);
            if (r == 0 || r == warped.rows - 1)
                continue;
            const cv::Vec3b* above = warped.ptr<cv::Vec3b>(r - 1);
            const cv::Vec3b* below = warped.ptr<cv::Vec3b>(r + 1);
            for (int c = 1; c < warped.cols - 1; ++c) {
                if (row[c] != black)
                    continue;
                const cv::Vec3b* neighbours[4] = {&row[c + 1], &row[c - 1], &below[c], &above[c]};
                int sum[3] = {0, 0, 0}, count = 0;
                for (const cv::Vec3b* n : neighbours) {
                    if (*n == black)
                        continue;
                    for (int k = 0; k < 3; ++k)
                        sum[k] += (*n)[k];
                    ++count;
                }
                if (count == 0)
                    continue;
                for (int k = 0; k < 3; ++k)
                    out[c][k] = cv::saturate_cast<uint8_t>(double(sum[k]) / count);
            }
        }
    });
}

void KinectFusionCpu::Impl::computeMesh(ntk::Mesh& mesh)
{
    {
        std::lock_guard<std::mutex> lock(volumeLock);
        const VoxelRange all{0, volume.resX(), 0, volume.resY(), 0, volume.resZ()};
        extractMesh(volume, 1, all, mesh, true);
    }
    mesh.removeUnreferencedVertices();
    mesh.colors.assign(mesh.vertices.size(), cv::Vec3b(255, 255, 255));
    mesh.applyTransform(poseHelper.meshToWorld());
}

void KinectFusionCpu::Impl::renderCurrentView(cv::Mat& image)
{
    std::lock_guard<std::mutex> lock(modelLock);
    if (!modelView.empty())
        modelView.copyTo(image);
}

void KinectFusionCpu::Impl::renderView(const SensorDescription& sensor, const ntk::Pose3D& pose)
{
    const ntk::Pose3D cameraToVolume = poseHelper.cameraToVolume(pose);
    const ntk::Pose3D volumeToCamera = poseHelper.volumeToCamera(pose);
    const ntk::Pose3D volumeToWorld = poseHelper.volumeToWorld(pose);
    cv::Mat shade;
    {
        std::lock_guard<std::mutex> volumeGuard(volumeLock);
        std::lock_guard<std::mutex> raycastGuard(raycastLock);
        raycaster.raycast(region, volume, cameraToVolume, volumeToCamera, volumeToWorld, sensor);
        shade = raycaster.shade().clone();
    }
    ntk::DirectImageWindowManager::instance().showImage(kDebugWindowName, shade);
}

void KinectFusionCpu::Impl::publishAdvice(const char* text)
{
    ntk::hub::setString(QString::fromLatin1(kAdviceName), QString::fromLatin1(text));
}

} // namespace marv
