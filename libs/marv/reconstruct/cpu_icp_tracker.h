#pragma once

// Camera tracking of the CPU fusion: coarse-to-fine point-to-plane ICP with projective data
// association between a new frame's pyramid and the model's raycast pyramid.

#include <marv/reconstruct/icp_pyramid.h>
#include <marv/reconstruct/minipcl/transformation_estimation_point_to_plane_lls.h>

#include <ntk/geometry/pose_3d.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace vortk {
class WorkerThreadPool;
}

namespace marv {

// Estimates the rigid correction C, in world coordinates, that moves the source points (the new
// frame back-projected with its predicted pose) onto the reference (the model). Both pyramids
// hold world points; the corrected world-to-camera transform is T·C⁻¹, T the predicted one.
//
// With a worker pool, the sampling, the pairing and the normal equations are split over its
// threads in fixed blocks of points whose sums are added in block order, so the result does not
// depend on the number of threads (it differs from a single sum over all points only by rounding).
class CpuIcpTracker
{
public:
    enum FailureReason {
        NoFailure = 0,
        NotFullyConstrained = 1, // the solved transform is singular or badly conditioned
        RotatedTooFar = 2,       // the correction rotates more than allowed
        MovedTooFar = 3,         // the correction translates more than allowed
        NotEnoughOverlap = 4,    // no usable pairs: the solved transform is not a number
        DidNotConverge = 5,      // the finest level ended on a large step (recorded only)
        // Set by the back end, not the tracker: the corrected frame lies in space the model saw
        // empty (see freeSpaceViolationShare).
        InsideSeenFreeSpace = 6,
    };

    // Iterations per level, finest first.
    static constexpr int kIterations[3] = {10, 5, 4};

    explicit CpuIcpTracker(std::shared_ptr<vortk::WorkerThreadPool> threadPool = nullptr);

    // The widest point lanes the pairing may use: eight (AVX2, where the processor has it), four
    // (SSE2) or one. Every width pairs the same points and adds the same normal-equation sums in
    // the same order, so the poses are the same bit for bit; the one-lane loop is kept as the
    // reference the others are compared with. Process-wide; the default is the widest.
    enum class Lanes { Widest, Four, One };
    static void setLanes(Lanes lanes);

    // On success replaces the camera transform of source.pose by the corrected one and returns
    // true; on failure leaves it unchanged, sets failureReason and returns false.
    bool updateSourcePose(const IcpPyramid& reference, IcpPyramid& source);

    // Lays out the levels of a reference pyramid the way the pairing reads them, ahead of the
    // next updateSourcePose with it (which does it otherwise): a thread that has the new
    // reference before the next frame is ready can take that work off the tracking.
    void prepareReference(const IcpPyramid& reference);

    // Settings (the fusion sets them; see the member comments).
    int levels = 3;
    float cosMaxNormalAngle;     // pairs whose normals differ more are not matched (signed)
    float maxPointDistance = 0.05f; // metres; farther pairs are not matched
    bool trackLossChecks = true; // conditioning and motion limits on
    double minRotationConditioning;
    double minTranslationConditioning;
    double cosMaxRotation;            // smallest accepted cosine of the correction's angle
    double maxSquaredTranslation = 0.01; // square metres

    int failureReason = NoFailure;

    // State of the last call, for inspection.
    const ntk::Pose3D& correction() const { return m_correction; }
    // Pairs of the last iteration: the source index counts the source points with a point and a
    // normal in row-major order, the target index is the reference pixel u + v·width.
    const minipcl::Correspondences& correspondences() const;
    // Source points used at each iteration of the last level run (indices as above).
    const std::vector<int>& sampledIndices() const { return m_sample; }

private:
    bool icpAtLevel(const IcpPyramid& reference, const IcpPyramid& source, int level,
                    int iterations);
    bool iterate();
    void sampleSource(const IcpPyramid& source, int level);
    void prepareTarget(const IcpPyramid& reference, int level);

    std::vector<ntk::Pose3D> m_referencePoses;
    std::vector<ntk::Pose3D> m_sourcePoses;
    std::vector<ntk::Pose3D> m_levelCorrections;
    ntk::Pose3D m_estimate;   // the last increment applied to the source points
    ntk::Pose3D m_reference;  // reference camera of the current level
    ntk::Pose3D m_correction; // accumulated correction C
    bool m_finalIteration = false;
    // A reference pixel: point and normal side by side, x NaN where there is none.
    struct TargetPixel
    {
        float x, y, z;
        float normalX, normalY, normalZ;
    };
    struct TargetImage
    {
        std::vector<TargetPixel> pixels;
        int width = 0, height = 0;
        uint64_t revision = 0; // of the reference pyramid it was taken from
    };

    // A sampled source point: position and normal. Only what the pairing and the sums read, so
    // that an iteration streams a third of the memory a full cloud point takes.
    struct SamplePoint
    {
        float x, y, z;
        float normalX, normalY, normalZ;
    };
    // The sampled points, one array per coordinate (so that lanes of points load at once), moved
    // in place from iteration to iteration.
    struct SampleArrays
    {
        std::vector<float> x, y, z, normalX, normalY, normalZ;
        void resize(size_t size);
    };
    // A pair of the last iteration, as its correspondence records it.
    struct PairIndices
    {
        int32_t source, target;
    };

    // Joined from the blocks of the last iteration on the first call of correspondences().
    mutable minipcl::Correspondences m_correspondences;
    mutable bool m_correspondencesJoined = true;
    int m_pairBlocks = 0;
    // The sampled source points and their indices.
    std::vector<int> m_sample;
    SampleArrays m_samplePoints;
    // Per level, rebuilt only when the model was raycast again.
    std::vector<TargetImage> m_targets;
    const TargetImage* m_target = nullptr;

    // Per block of sampled points: its share of the normal equations and its pairs.
    struct alignas(64) BlockResult
    {
        minipcl::registration::PointToPlaneSystem system;
        std::vector<PairIndices> pairs;
    };
    std::vector<BlockResult> m_blocks;
    // What the blocks of one iteration share.
    struct PairingSetup
    {
        float rotation[9]; // row-major
        float translation[3];
        float projection[3][4]; // rows 0 to 2 of the reference projection
        float width, height;    // of the reference image
        int targetWidth;
        double maxSquaredDistance;
        float cosMaxNormalAngle;
        const TargetPixel* target;
        const int* sampleIndices;
    };
    // Moves the sampled points [begin, end) by the increment, pairs them and sums the normal
    // equations of their pairs into the block, one point, four or eight at a time.
    static void pairBlockOneLane(const PairingSetup& setup, SampleArrays& points, int begin,
                                 int end, BlockResult& block);
    static void pairBlockFourLanes(const PairingSetup& setup, SampleArrays& points, int begin,
                                   int end, BlockResult& block);
    static void pairBlockEightLanes(const PairingSetup& setup, SampleArrays& points, int begin,
                                    int end, BlockResult& block);
    // Per band of source rows: valid points before the band, samples before the band.
    std::vector<int> m_bandValid;
    std::vector<int> m_bandSampled;
    // Per band of source rows: its sampled points' ranks among the valid points and their pixels
    // (the first `count` entries; the arrays are kept at the size of a whole band).
    struct alignas(64) BandSamples
    {
        struct Pixel
        {
            int row, column;
        };
        std::vector<int> ranks;
        std::vector<Pixel> pixels;
        int count = 0;
    };
    std::vector<BandSamples> m_bandSamples;
    std::shared_ptr<vortk::WorkerThreadPool> m_threadPool;
};

} // namespace marv
