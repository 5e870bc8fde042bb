#pragma once

// ORB keypoints and 32-byte descriptors on an image pyramid, for the sparse front end and the
// keyframe place-recognition index. Oriented FAST corners and rotated BRIEF, with a keep/reject
// predicate in place of a mask, optional quadtree spreading in place of best-response culling,
// orientation from the image of a gravity direction when one is given, a 5 × 5 box blur before
// description, keypoint positions at pixel centres (+0.5) and a per-keypoint level scale.
//
// The extractor holds only its parameters and an optional worker pool; every call builds its own
// pyramid and work lists, so one extractor may serve several threads at once. With a pool the
// levels are detected, oriented and described as jobs on it (the call blocks while they run); the
// quadtree, shared by all levels, still takes their keypoints level by level, so the keypoints,
// their order and the descriptors are those of the serial run.

#include "base/geometry/BVVector.h"
#include "features/keypoints/KeyPoint.h"

#include <cstdint>
#include <functional>
#include <vector>

class CameraImage;

namespace bv {

class ThreadPool;

class OrbFeatureExtractor
{
public:
    struct Parameters {
        int32_t nfeatures = 500;      // total keypoints wanted
        float scaleFactor = 1.2f;     // pyramid scale between levels, above 1
        int32_t nlevels = 8;          // pyramid levels
        int32_t edgeThreshold = 31;   // border in pixels without keypoints
        int32_t firstLevel = 0;       // level holding the input image
        int32_t wtaK = 2;             // points compared per descriptor bit group: 2, 3 or 4
        int32_t scoreType = 0;        // 0: Harris responses; otherwise FAST scores
        int32_t patchSize = 31;       // descriptor and orientation patch size, pixels
        bool useQuadtree = false;     // spread keypoints with the quadtree instead of culling
        int32_t quadtreeCapacity = 4; // points per quadtree node (negative: no limit)
        int32_t quadtreeDepth = 8;    // maximum quadtree depth
        bool perKeypointGravity = false; // orient by the image of gravity at each keypoint
        float gravityAngleOffset = 90.0f; // degrees, used by the uniform gravity angle
    };

    // Keeps a keypoint when it returns true for its position (x, y) in input-image pixels.
    using KeypointPredicate = std::function<bool(float x, float y)>;

    static constexpr int32_t kDescriptorBytes = 32;
    // FAST threshold of every level.
    static constexpr int32_t kFastThreshold = 20;

    // Throws bv::exception naming the parameter when one is out of range: nfeatures < 0,
    // scaleFactor not above 1 (or not finite), nlevels < 1, edgeThreshold < 0, firstLevel outside
    // 0 … nlevels − 1, wtaK not 2, 3 or 4, patchSize < 2, gravityAngleOffset not finite.
    // The pool, when given, belongs to the caller and must outlive the extractor.
    explicit OrbFeatureExtractor(const Parameters& parameters, ThreadPool* pool = nullptr);

    const Parameters& parameters() const { return m_parameters; }

    // Detects keypoints on the pyramid and describes them. `image` is 8-bit with its intrinsics
    // in its metadata (per-keypoint gravity needs them); `gravity` is the gravity direction in
    // the camera's axes (x right, y down, z forward); any NaN component means none. Without
    // gravity keypoints take their intensity-centroid angle; with it, either every keypoint
    // takes atan2(gy, gx) − (90° − gravityAngleOffset) or, with perKeypointGravity, the
    // direction in which gravity leaves its pixel (where that image cannot be formed, for want
    // of intrinsics, the keypoint keeps its centroid angle). `keypoints`
    // is replaced (level by level, in image pixels) and `descriptors` becomes a 32-byte-wide
    // 8-bit image with one row per keypoint. An empty image gives no keypoints and a 32 × 0
    // matrix; an image whose buffer cannot hold its rows throws bv::exception.
    void detectAndCompute(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                          CameraImage& descriptors, const BVVector3<float>& gravity,
                          const KeypointPredicate& keep = {}) const;
    // The same without gravity: centroid orientation, no predicate.
    void detectAndCompute(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                          CameraImage& descriptors) const;
    // Detection only: the keypoints as detectAndCompute finds them, no descriptors.
    void detect(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                const BVVector3<float>& gravity, const KeypointPredicate& keep = {}) const;
    // Describes the caller's keypoints (image pixels; octave selects the level, negative counts as
    // 0). They come back in their order with their positions and the level scale set; row i of
    // `descriptors` is keypoint i's. A keypoint whose rounded position lies outside its level (or
    // is NaN), or whose octave is not below nlevels, gets an all-zero row; a NaN angle is taken
    // as 0.
    void compute(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                 CameraImage& descriptors) const;

    // The keypoints each level may keep: geometric in 1 / scaleFactor, the last level taking the
    // remainder (at least 0); they sum to nfeatures.
    static std::vector<int32_t> levelBudgets(int32_t nfeatures, float scaleFactor,
                                             int32_t nlevels);

private:
    struct Pyramid;

    void run(const CameraImage& image, std::vector<KeyPoint>& keypoints,
             CameraImage* descriptors, const BVVector3<float>& gravity,
             const KeypointPredicate& keep, bool useGivenKeypoints) const;
    // Detects, culls and orients keypoints level by level (level pixels, one list per level).
    void detectPyramidKeypoints(Pyramid& pyramid, std::vector<std::vector<KeyPoint>>& perLevel,
                                const BVVector3<float>& gravity,
                                const KeypointPredicate& keep) const;
    // Sets the angles of one level's keypoints: intensity centroid without gravity, otherwise
    // the uniform gravity angle or the image of gravity at each keypoint.
    void orientKeypoints(const CameraImage& level, std::vector<KeyPoint>& keypoints,
                         const BVVector3<float>& gravity, bool haveGravity, float uniformAngle,
                         int32_t halfPatchSize, const std::vector<int32_t>& circle) const;

    Parameters m_parameters;
    ThreadPool* m_pool = nullptr;
};

} // namespace bv
