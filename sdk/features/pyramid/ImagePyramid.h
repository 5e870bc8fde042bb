#pragma once

// Image pyramids of 8-bit grey camera images for keypoint extraction: level 0 is the camera image
// (or its blurred copy), each further level the previous one resampled smaller by a fixed factor,
// with intrinsics scaled to its size. Every level may carry a lightly blurred twin on which
// descriptors are computed. Builders are made by a factory from a small configuration record.

#include "features/pyramid/LinearShrinking.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CameraImage;

namespace bv {

// One pyramid level. Levels share images by reference count.
struct PyramidLevel {
    std::shared_ptr<CameraImage> image;    // keypoints are detected on it
    std::shared_ptr<CameraImage> smoothed; // blurred twin, descriptors read it; may be empty
    std::shared_ptr<CameraImage> scores;   // per-pixel corner scores; the builders leave it empty
    float scaleX = 1.0f;                   // level-0 width / this level's width
    float scaleY = 1.0f;                   // level-0 height / this level's height
};

// Builds pyramids from one camera image. Immutable once made; build may run on several threads
// at once with one builder.
class PyramidBuilder
{
public:
    struct Config {
        int32_t levels = 1;           // levels to build (at least one is built)
        float scaleFactor = 1.2f;     // size ratio between consecutive levels, at least 1
        bool smoothBaseLevel = false; // level 0's image is its blurred copy
        bool smoothLevels = true;     // every level gets a blurred twin
        bool measuredScale = false;   // scales are the measured size ratios, not factor powers
        bool alternativeOption = false; // read only by the alternative builder
        bool resizeLevels = true;     // fill each level by resampling the previous one, else black
        bool triangleKernel = false;  // blur kernel 1 2 3 2 1 / 9, else 1 4 6 4 1 / 16
        uint32_t kind = 0;            // 0 = CPU builder; 1 and 2 = alternative builder
        int32_t extraParam1 = 1;      // read only by the alternative builder
        int32_t extraParam2 = 2;      // read only by the alternative builder
        // Workers of the shared concurrent queue that may resample bands of a level's rows
        // beside the calling thread (the pixels are the same); 0: the caller alone.
        uint32_t rowHelpers = 0;
    };

    virtual ~PyramidBuilder();
    // Appends the pyramid of `image` (8-bit, one channel) to `levels` (pass it empty). Throws
    // bv::exception when the image holds no pixels or its buffer does not hold its rows, or when
    // the configuration's scale factor is not a finite number of at least 1; std::bad_alloc when
    // a level cannot be allocated (the list then holds the levels appended so far).
    virtual void build(const std::shared_ptr<CameraImage>& image,
                       std::vector<PyramidLevel>& levels) const = 0;
    // Frees the storage of a byte vector handed out by a builder.
    virtual void releaseBuffer(std::vector<uint8_t>& buffer) const;
};

// The pyramid builder of kind 0.
class CpuPyramidBuilder : public PyramidBuilder
{
public:
    explicit CpuPyramidBuilder(const Config& config) : m_config(config) {}
    void build(const std::shared_ptr<CameraImage>& image,
               std::vector<PyramidLevel>& levels) const override;

private:
    Config m_config;
};

// The builder of kinds 1 and 2. No caller relies on its output; it builds the levels the CPU
// builder builds.
class AlternativePyramidBuilder : public PyramidBuilder
{
public:
    explicit AlternativePyramidBuilder(const Config& config) : m_config(config) {}
    void build(const std::shared_ptr<CameraImage>& image,
               std::vector<PyramidLevel>& levels) const override;

private:
    Config m_config;
};

// The builder of the configuration's kind (1 counts as 2). An unknown kind throws
// std::out_of_range("invalid unordered_map<K, T> key").
std::unique_ptr<PyramidBuilder> makePyramidBuilder(const PyramidBuilder::Config& config);

// A new image of the source's size: the source filtered by the configured 5-tap kernel along
// rows and columns, rounded and saturated, mirrored at the edges without repeating the edge pixel
// (…dcb|abcd|cba…). Its metadata stays default.
std::shared_ptr<CameraImage> smoothPyramidImage(const PyramidBuilder::Config& config,
                                                const CameraImage& image);

// A new packed image of width × height with default metadata: the source resampled bilinearly
// when the configuration's resizeLevels is set, else black (all zero).
std::shared_ptr<CameraImage> downscalePyramidImage(const PyramidBuilder::Config& config,
                                                   const CameraImage& source, int32_t width,
                                                   int32_t height);

// A CPU builder's pyramid whose resampled rows are filled after its levels are laid out, in
// bands, so that the threads that are about to use the pyramid can fill it together: prepare()
// appends the levels (sizes, intrinsics and scales those of build(); the images above level 0
// allocated, their pixels not yet written), then every band is filled once by fillBand, on any
// thread. Bands are numbered level by level, and a band waits until the bands of the level below
// whose rows it reads are filled, so threads that take the bands in increasing order (each taken
// band filled to its end) never wait on a band nobody has taken. A thread that waits for a band
// spins briefly, then sleeps until the band's filler wakes it. The pixels are those of build().
class BandedPyramidFill
{
public:
    // Lays the levels out into `levels` (pass it empty) and returns true; returns false,
    // appending nothing, when the configuration has no banded form (blurred twins above level 0,
    // levels not resampled, a level size the bilinear shrink does not cover): build the pyramid
    // whole then. Throws as build() does for a bad image or scale factor.
    bool prepare(const PyramidBuilder::Config& config, const std::shared_ptr<CameraImage>& image,
                 std::vector<PyramidLevel>& levels);
    // The bands to fill: 0 before a successful prepare().
    uint64_t bandCount() const { return m_bandCount; }
    // Fills band `band` (below bandCount()), first waiting for the rows it reads. A band whose
    // scratch row cannot be allocated is marked filled (nobody waits for ever) and throws
    // std::bad_alloc; its level's pixels are then not to be used.
    void fillBand(uint64_t band);
    // Returns once every band is filled (by whichever threads took them).
    void waitUntilFilled() const;

private:
    struct Band {
        int32_t level = 0;   // the level the band writes (1 upward)
        int32_t first = 0;   // its output rows [first, last)
        int32_t last = 0;
        uint64_t sourceBegin = 0; // bands [sourceBegin, sourceEnd) of the level below hold
        uint64_t sourceEnd = 0;   // the rows it reads
        std::atomic<bool> filled{false};
    };
    // Returns once `band` is filled: a short spin, then asleep until a filler wakes it.
    void waitForBand(const Band& band) const;
    void markFilled(Band& band);

    std::vector<PyramidShrink> m_shrinks;     // one per level above 0
    std::vector<const CameraImage*> m_images; // every level's image
    std::unique_ptr<Band[]> m_bandList;
    uint64_t m_bandCount = 0;
    // The threads asleep in waitForBand and what they sleep on.
    mutable std::atomic<int> m_sleepers{0};
    mutable std::mutex m_wakeMutex;
    mutable std::condition_variable m_wake;
};

// The two blur kernels (five taps each).
constexpr int kPyramidKernelTaps = 5;
extern const float kBinomialPyramidKernel[kPyramidKernelTaps];
extern const float kTrianglePyramidKernel[kPyramidKernelTaps];

} // namespace bv
