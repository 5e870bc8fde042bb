#pragma once

// Internals of the CPU fusion back end: its state and its background meshing thread.

#include <marv/reconstruct/cpu_icp_tracker.h>
#include <marv/reconstruct/cpu_raycaster.h>
#include <marv/reconstruct/cpu_tsdf_volume.h>
#include <marv/reconstruct/kinect_fusion_cpu.h>
#include <marv/reconstruct/kinect_fusion_pose_helper.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/thread/event_processing_block.h>
#include <ntk/utils/time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace marv {

// Fuses the newest frame it is handed, in the background. A frame handed over while it is busy
// is dropped.
class MeshingThread : public ntk::EventProcessingBlockInOwnThread
{
public:
    // Wake-up period of the loop when no frame comes, in milliseconds.
    static constexpr int kIdleWaitMsecs = 500;

    explicit MeshingThread(KinectFusionCpu::Impl* state);
    ~MeshingThread() override;

    // From the caller's thread: takes what fusion reads of the frame (its depth outside its mask
    // zeroed, `maskedDepth`, with the mask and the frame's information), its pose and its number
    // and wakes the thread; returns at once, dropping the frame when the thread is busy. The
    // masked depth is handed over without a copy: `maskedDepth` gets the buffer of the previous
    // frame in exchange, for the caller to fill next time.
    void submit(const ntk::RGBDImage& frame, cv::Mat& maskedDepth, const ntk::Pose3D& pose,
                int frameNumber);
    // A handed-over frame waits or is being fused.
    bool hasPendingFrame() const { return m_pending.load(std::memory_order_acquire); }
    // Blocks until no handed-over frame waits or is being fused.
    void waitUntilIdle();
    // Stops the loop and waits for it in slices of a second.
    void stop();
    void setFusionDelay(KinectFusionCpu::FusionDelay delay);

protected:
    void run() override;

private:
    KinectFusionCpu::Impl* m_state;
    // Set while the loop body runs; written by this thread, read by the caller.
    std::atomic<bool> m_busy{false};
    // A handed-over frame waits or is being fused: set by submit, cleared by the thread once the
    // frame is fused (both under m_frameLock), so the caller can wait for it.
    std::atomic<bool> m_pending{false};
    std::atomic<int> m_waiters{0}; // callers inside waitUntilIdle
    std::mutex m_frameLock; // guards the frame, its pose and number, the delay; held while fusing
    ntk::RGBDImage m_frame;
    ntk::Pose3D m_pose;
    int m_frameNumber = 0;
    KinectFusionCpu::FusionDelay m_delay;
    std::mutex m_idleLock; // with m_idle: signals the end of a fusion to waitUntilIdle
    std::condition_variable m_idle;
    ntk::FrameRateEstimator m_rate;
};

class KinectFusionCpu::Impl
{
public:
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void initialize(const Params& params);
    bool addImage(const ntk::RGBDImage& frame, bool firstOfCamera);
    bool estimateImagePose(const IcpPyramid& reference, IcpPyramid& source);
    // Integrates the frame seen from the world pose and raycasts the model for the next
    // tracking; run by the meshing thread or the caller. `frameNumber` counts the frames handed
    // to addImage, the fused one included.
    void fuseFrame(const ntk::RGBDImage& frame, const ntk::Pose3D& pose, int frameNumber);
    // After a fusion on the meshing thread, once the caller may go on: readies the new reference
    // for the tracker while the caller builds the next frame's pyramid.
    void prepareTracking();
    // Real-time mode: before frame `frameNumber` is tracked, waits for the fusion in progress when
    // the model was raycast more than maxReferenceAge() frames ago.
    void waitForRecentModel(int frameNumber);
    // How many frames may be tracked against one raycast: as many as in non-real-time mode,
    // which fuses a tracked frame on every (fuseSkipLimit + 2)-th call.
    int maxReferenceAge() const { return fuseSkipLimit + 2; }
    void renderFromLastPose();
    void computeMesh(ntk::Mesh& mesh);
    void renderCurrentView(cv::Mat& image);
    void renderView(const SensorDescription& sensor, const ntk::Pose3D& pose);

    Params params;
    bool initialized = false; // initialize has run: the volume has its size

    // The last raycast, in world coordinates, and its re-projection into the current pose.
    std::mutex modelLock; // guards the four raycast copies and the copy of modelView
    cv::Mat lastShade;
    cv::Mat lastPoints;
    cv::Mat lastNormals;
    cv::Mat lastDepth;
    cv::Mat modelView; // written and read on the caller's thread

    cv::Mat trackingDepth; // the last tracked frame's depth at tracking resolution
    cv::Mat maskedDepth;   // the caller's copy of a frame's depth, zero outside its mask
    IcpPyramid sourcePyramid; // of the frame being tracked (kept to reuse its buffers)
    cv::Mat warpedView;       // the re-projection before hole filling (kept likewise)
    // Per pixel of warpedView, the highest row-major index of the raycast pixels that land on it
    // (-1: none): the one a pixel by pixel re-projection would have written last.
    std::unique_ptr<std::atomic<int32_t>[]> warpSources;
    size_t warpSourceCount = 0;

    // The volume is integrated by the meshing thread while the caller meshes or renders it:
    // volumeLock serialises integration, raycasts and mesh extraction, and guards `region`.
    std::mutex volumeLock;
    DepthRegion region; // of the last fused frame
    CpuTsdfVolume volume;

    std::mutex raycastLock; // guards raycaster
    CpuRaycaster raycaster;

    std::mutex trackerLock; // guards tracker, referencePyramid and referenceFrame
    IcpPyramid referencePyramid;
    IcpPyramid nextReference; // built by the fusion, swapped with referencePyramid when ready
    int referenceFrame = 0; // the number of the frame from whose pose the reference was raycast
    CpuIcpTracker tracker;

    KinectFusionPoseHelper poseHelper;
    // The pose of the last tracked frame (or the one set): where the camera goes back to once
    // tracking is lost.
    ntk::Pose3D lastTrackedPose;
    int consecutiveFailures = 0;
    int fuseSkipLimit = 1;
    int framesSinceFusion = 0;
    int frameNumber = 0; // frames with depth handed to addImage since initialize
    ntk::FrameRateEstimator rateEstimator;
    int firstFailureReason = 0;
    std::atomic<int> fusedFrames{0};

    MeshingThread meshingThread;

private:
    explicit Impl(const std::shared_ptr<vortk::WorkerThreadPool>& pool);
    void publishAdvice(const char* text);
};

// A copy of `frame` sharing its planes except the depth, which is `depth`.
ntk::RGBDImage frameWithDepth(const ntk::RGBDImage& frame, const cv::Mat& depth);
// Zeroes the depth pixels whose mask is 0 (a mask of another size, or none, changes nothing).
void zeroDepthOutsideMask(cv::Mat& depth, const cv::Mat& mask);
// The same into `out` in one pass: `depth` where the mask is non-zero, 0 elsewhere (`out` keeps
// its buffer when it has the size).
void copyDepthInsideMask(const cv::Mat& depth, const cv::Mat& mask, cv::Mat& out);

} // namespace marv
