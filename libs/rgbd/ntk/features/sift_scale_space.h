#pragma once

// ntk::SiftScaleSpace: Lowe's scale-invariant feature transform on the CPU, behind the "SIFTPP"
// detector of the feature sets. For one single-channel float image it builds a Gaussian scale
// space by octaves, finds the extrema of the difference of Gaussians with sub-pixel refinement,
// gives each keypoint up to four dominant orientations and describes it by 128 floats. One engine
// serves one extraction and is called from one thread; it spreads the passes over the scale space
// and the batch of descriptors over a worker pool, with the values of the one-thread run whatever
// the pool. It owns its buffers while it lives, and the process keeps one engine's buffers for the
// next engine.
//
// Geometry: octave o has w_o = w * 2^-o by h_o = h * 2^-o pixels spaced p_o = 2^o input pixels
// apart, and Gaussian levels smin..smax; level s of octave o is smoothed with the absolute sigma
// baseSigma * 2^(s / S + o), k = 2^(1/S).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vortk {
class WorkerThreadPool;
}

namespace ntk {

class SiftScaleSpace
{
public:
    struct Keypoint
    {
        int octave = 0;   // o
        int column = 0;   // integer position in the octave's pixels, after refinement
        int row = 0;
        int level = 0;    // integer level of the extremum
        float x = 0;      // refined position in input pixels
        float y = 0;
        float scale = 0;  // refined level (level + offset)
        float sigma = 0;  // absolute scale in input pixels: baseSigma * 2^(scale / S + o)
    };

    struct Params
    {
        float nominalSigma = 0.5f;   // smoothing already present in the input
        float baseSigma = 1.6f * 1.2599210498948732f; // level 0 of every octave, 1.6 * 2^(1/3)
        int numOctaves = 1;          // O, at least 1
        int levelsPerOctave = 3;     // S
        int firstOctave = -1;        // omin
        int firstLevel = -1;         // smin
        int lastLevel = 4;           // smax
    };

    static constexpr int kDescriptorSize = 128;
    static constexpr int kMaxOrientations = 4;
    static constexpr int kOrientationBins = 36;

    // `image` holds width x height floats, rows contiguous; the scale space is built at once.
    SiftScaleSpace(const float* image, int width, int height, const Params& params);
    // The same, with the work spread over `pool` from the start (null: the calling thread alone).
    SiftScaleSpace(const float* image, int width, int height, const Params& params, vortk::WorkerThreadPool* pool);
    ~SiftScaleSpace();

    SiftScaleSpace(const SiftScaleSpace&) = delete;
    SiftScaleSpace& operator=(const SiftScaleSpace&) = delete;

    // Replaces the keypoint list with the refined extrema of the difference of Gaussians whose
    // contrast exceeds `threshold` and whose edge score is below (r + 1)^2 / r, r = edgeThreshold.
    void findKeypoints(float threshold, float edgeThreshold);
    const std::vector<Keypoint>& keypoints() const { return m_keypoints; }

    // Writes up to kMaxOrientations angles (radians, [0, 2 pi)) of the keypoint's dominant
    // gradient directions and returns their count. A keypoint outside the valid octaves, positions
    // or levels gets none and a "!" line on the standard error stream.
    int keypointOrientations(const Keypoint& keypoint, float angles[kMaxOrientations]);
    // Writes the 128 floats of the keypoint's descriptor at `angle` (radians); a keypoint outside
    // the valid range leaves `descriptor` untouched. Layout: row bin * 32 + column bin * 8 +
    // orientation bin, spatial bins from the top left, orientations in the keypoint's frame.
    void describeKeypoint(const Keypoint& keypoint, float angle, float descriptor[kDescriptorSize]);

    // The angles keypointOrientations gives for one keypoint.
    struct Orientations
    {
        int count = 0;
        float angles[kMaxOrientations] = {};
    };
    // Orientations and descriptors of many keypoints at once, spread over the engine's worker
    // pool: orientations[i] is what keypointOrientations gives for keypoints[i] (a "!" line for
    // each that does not qualify, in keypoint order), and `descriptors` receives the 128 floats of
    // every keypoint's angles, keypoint after keypoint and angle after angle. The values are those
    // of the calls one after another, to the bit, whatever the number of threads.
    void describeKeypoints(const std::vector<Keypoint>& keypoints, std::vector<Orientations>& orientations,
                           std::vector<float>& descriptors);
    // The process-wide pool engines use unless told otherwise (created on first use): one worker
    // per core this process may run on.
    static vortk::WorkerThreadPool* sharedWorkerPool();

    // The peaks of a smoothed orientation histogram: bins above 0.8 of the highest and above both
    // circular neighbours, in bin order, at most kMaxOrientations, each refined by a parabola
    // through the bin and its neighbours. Returns their count.
    static int histogramPeaks(const float histogram[kOrientationBins], float angles[kMaxOrientations]);

    // Width of a descriptor's spatial bin in units of the keypoint's sigma (default 3).
    void setMagnification(float magnification) { m_magnification = magnification; }
    // Whether descriptors are normalised to unit length (with the 0.2 clamp); default true.
    void setNormalization(bool on) { m_normalize = on; }

    int octaveWidth(int octave) const;
    int octaveHeight(int octave) const;
    const Params& params() const { return m_params; }

private:
    void buildScaleSpace(const float* image);
    float* level(int octave, int s);
    // Smooths `source` into `data` (the same buffer or another of the same size).
    void smoothLevel(float* data, const float* source, int width, int height, float sigma);
    // Makes `octave` the one whose gradients gradientRows gives (none computed yet).
    void computeGradients(int octave);
    // The gradient cache of one level of that octave (defined with the engine).
    struct GradientRows;
    GradientRows gradientRows(int s);
    bool qualifies(const Keypoint& keypoint) const;
    // Where a keypoint sits in its octave (for one that qualifies).
    struct Placement {
        int width, height;   // of the octave
        float x, y, sigma;   // in the octave's pixels
        int xi, yi;          // nearest pixel
    };
    Placement placementOf(const Keypoint& keypoint) const;

    Params m_params;
    int m_width;
    int m_height;
    float m_magnification = 3.0f;
    bool m_normalize = true;
    int m_levelCount;                       // smax - smin + 1
    std::vector<std::vector<float>> m_octaves; // one level stack per octave
    std::vector<float> m_gradients;         // (magnitude, angle) per pixel, levels smin+1..smax-2
    // Per level, row and group of eight columns of the gradient cache: not computed, being
    // computed by a thread, computed (the groups of a row cover columns 1..w-2).
    std::unique_ptr<std::atomic<uint8_t>[]> m_gradientGroups;
    size_t m_gradientGroupCapacity = 0;
    std::vector<float> m_work;              // smoothing
    std::vector<float> m_lineScratch;       // smoothing: padded rows and a block of results
    std::vector<float> m_kernel;
    int m_gradientOctave;                   // octave held by m_gradients, or none
    bool m_gradientsValid = false;
    bool m_built = false;                   // the scale space exists (an image was given)
    bool m_heldSpare = false;               // the buffers are the process's spare set
    std::vector<Keypoint> m_keypoints;
    vortk::WorkerThreadPool* m_pool;
    std::vector<float> m_descriptorSlots;   // describeKeypoints: kMaxOrientations per keypoint
};

} // namespace ntk
