#include "features/pyramid/ImagePyramid.h"

#include "features/pyramid/IntegerSmoothing.h"
#include "features/pyramid/LinearShrinking.h"

#include "base/Exception.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/BriefSpin.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/CameraImage.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace bv {

const float kBinomialPyramidKernel[kPyramidKernelTaps] = {1.0f / 16, 4.0f / 16, 6.0f / 16,
                                                          4.0f / 16, 1.0f / 16};
const float kTrianglePyramidKernel[kPyramidKernelTaps] = {1.0f / 9, 2.0f / 9, 3.0f / 9, 2.0f / 9,
                                                          1.0f / 9};

namespace {

// Output rows a thread resamples at a time when a level's rows are spread: each band weighs its
// first source rows again, so a band is many rows.
constexpr int32_t kShrinkBandRows = 32;
// Output pixels below which a level is resampled on the calling thread whatever the helpers the
// configuration allows: the vector kernel shrinks a VGA level in tens of microseconds, less than
// waking the queue's workers and waiting for their bands costs.
constexpr int64_t kMinParallelShrinkPixels = int64_t(1) << 21;

using BuilderFactory = std::function<std::unique_ptr<PyramidBuilder>(const PyramidBuilder::Config&)>;

// Registry key of the alternative builder (kind 1 is looked up under it as well).
constexpr uint32_t kCpuBuilderKey = 0;
constexpr uint32_t kAlternativeBuilderKey = 2;
constexpr uint32_t kAlternativeBuilderAlias = 1;

// A read-only OpenCV view of an image's pixels (no copy).
cv::Mat viewOf(const CameraImage& image)
{
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data()),
                   size_t(image.stride));
}

std::shared_ptr<CameraImage> newImage(int32_t width, int32_t height)
{
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(width, height);
    if (image->pixels.size() < uint64_t(width) * uint64_t(height))
        throw std::bad_alloc();
    return image;
}

void requireReadable(const CameraImage& image, const char* what)
{
    if (image.width <= 0 || image.height <= 0 || !image.pixels.data() ||
        !image.holdsRows(image.width))
        throwNamedException("PyramidBuilder", std::string(what) +
                                                  " holds no pixels or its buffer does not "
                                                  "hold its rows");
}

// Level 0 of a build: the image or its blurred copy, with the blurred twin when one is asked for.
PyramidLevel baseLevel(const PyramidBuilder::Config& config,
                       const std::shared_ptr<CameraImage>& input)
{
    if (!input)
        throwNamedException("PyramidBuilder", "no image given");
    requireReadable(*input, "the image");
    if (!std::isfinite(config.scaleFactor) || !(config.scaleFactor >= 1.0f))
        throwNamedException("PyramidBuilder", "the scale factor must be a finite number of at "
                                              "least 1");
    std::shared_ptr<CameraImage> smoothedBase;
    if (config.smoothBaseLevel || config.smoothLevels) {
        smoothedBase = smoothPyramidImage(config, *input);
        smoothedBase->metadata = input->metadata;
    }
    PyramidLevel base;
    base.image = config.smoothBaseLevel ? smoothedBase : input;
    base.smoothed = smoothedBase;
    return base;
}

// Calls visit(width, height, scaleX, scaleY) for each level above 0, in order: each level from
// the previous level's rounded size, ties to even.
template <class Visit>
void forEachLevelSize(const PyramidBuilder::Config& config, const PyramidLevel& base, Visit&& visit)
{
    const int32_t width0 = base.image->width;
    const int32_t height0 = base.image->height;
    double w = width0, h = height0, nominal = 1.0;
    const double factor = double(config.scaleFactor);
    for (int32_t i = 1; i < config.levels; ++i) {
        w = std::nearbyint(w / factor);
        h = std::nearbyint(h / factor);
        nominal *= factor;
        if (config.measuredScale)
            visit(int32_t(w), int32_t(h), float(width0) / float(w), float(height0) / float(h));
        else
            visit(int32_t(w), int32_t(h), float(nominal), float(nominal));
    }
}

// A level's intrinsics (the previous level's scaled to its size) and scales.
void describeLevel(PyramidLevel& level, const CameraImage& previous, float scaleX, float scaleY)
{
    level.image->metadata.intrinsics = Intrinsics::scaledToSize(
        level.image->width, level.image->height, previous.metadata.intrinsics);
    level.scaleX = scaleX;
    level.scaleY = scaleY;
}

// The levels of the CPU builder; the alternative builder builds the same.
void buildLevels(const PyramidBuilder::Config& config, const std::shared_ptr<CameraImage>& input,
                 std::vector<PyramidLevel>& levels)
{
    levels.push_back(baseLevel(config, input));

    forEachLevelSize(config, levels.front(), [&](int32_t width, int32_t height, float scaleX,
                                                 float scaleY) {
        const CameraImage& previous = *levels.back().image;
        PyramidLevel level;
        level.image = downscalePyramidImage(config, previous, width, height);
        describeLevel(level, previous, scaleX, scaleY);
        if (config.smoothLevels)
            level.smoothed = smoothPyramidImage(config, *level.image);
        levels.push_back(level);
    });
}

const std::unordered_map<uint32_t, BuilderFactory>& builderRegistry()
{
    static const std::unordered_map<uint32_t, BuilderFactory> registry = {
        {kCpuBuilderKey,
         [](const PyramidBuilder::Config& c) { return std::make_unique<CpuPyramidBuilder>(c); }},
        {kAlternativeBuilderKey,
         [](const PyramidBuilder::Config& c) {
             return std::make_unique<AlternativePyramidBuilder>(c);
         }},
    };
    return registry;
}

} // namespace

PyramidBuilder::~PyramidBuilder() = default;

void PyramidBuilder::releaseBuffer(std::vector<uint8_t>& buffer) const
{
    std::vector<uint8_t>().swap(buffer);
}

void CpuPyramidBuilder::build(const std::shared_ptr<CameraImage>& image,
                              std::vector<PyramidLevel>& levels) const
{
    buildLevels(m_config, image, levels);
}

void AlternativePyramidBuilder::build(const std::shared_ptr<CameraImage>& image,
                                      std::vector<PyramidLevel>& levels) const
{
    buildLevels(m_config, image, levels);
}

std::unique_ptr<PyramidBuilder> makePyramidBuilder(const PyramidBuilder::Config& config)
{
    const uint32_t key = config.kind == kAlternativeBuilderAlias ? kAlternativeBuilderKey
                                                                 : config.kind;
    const auto& registry = builderRegistry();
    const auto found = registry.find(key);
    if (found == registry.end())
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return found->second(config); // an empty entry throws std::bad_function_call
}

bool BandedPyramidFill::prepare(const PyramidBuilder::Config& config,
                                const std::shared_ptr<CameraImage>& image,
                                std::vector<PyramidLevel>& levels)
{
    m_shrinks.clear();
    m_images.clear();
    m_bandList.reset();
    m_bandCount = 0;
    if (config.smoothLevels || !config.resizeLevels)
        return false;
    PyramidLevel base = baseLevel(config, image);
    std::vector<PyramidLevel> laidOut{base};
    std::vector<PyramidShrink> shrinks;
    bool covered = true;
    forEachLevelSize(config, base, [&](int32_t width, int32_t height, float scaleX,
                                       float scaleY) {
        const CameraImage& previous = *laidOut.back().image;
        PyramidShrink shrink(previous.width, previous.height, width, height);
        covered = covered && shrink.valid();
        if (!covered)
            return;
        PyramidLevel level;
        level.image = newImage(width, height);
        describeLevel(level, previous, scaleX, scaleY);
        laidOut.push_back(level);
        shrinks.push_back(std::move(shrink));
    });
    if (!covered)
        return false;

    // Bands level by level; a band of level l reads the rows of level l − 1 at
    // floor((y + 0.5)·scale − 0.5) and the row after it, all below ceil(last·scale) + 2.
    struct Span {
        int32_t level, first, last;
        uint64_t sourceBegin, sourceEnd;
    };
    std::vector<Span> spans;
    uint64_t previousStart = 0;
    for (size_t l = 1; l < laidOut.size(); ++l) {
        const int32_t height = laidOut[l].image->height;
        const int32_t sourceHeight = laidOut[l - 1].image->height;
        const double scale = double(sourceHeight) / double(height);
        const uint64_t levelStart = spans.size();
        for (int32_t first = 0; first < height; first += kShrinkBandRows) {
            const int32_t last = std::min(height, first + kShrinkBandRows);
            uint64_t sourceEnd = previousStart;
            if (l > 1) {
                const double reach = std::ceil(double(last) * scale) + 2.0;
                const int32_t rows = int32_t(std::min(double(sourceHeight), reach));
                sourceEnd = previousStart +
                            uint64_t((rows + kShrinkBandRows - 1) / kShrinkBandRows);
            }
            spans.push_back({int32_t(l), first, last, previousStart, sourceEnd});
        }
        previousStart = levelStart;
    }
    m_bandList.reset(new Band[spans.size()]);
    for (size_t i = 0; i < spans.size(); ++i) {
        m_bandList[i].level = spans[i].level;
        m_bandList[i].first = spans[i].first;
        m_bandList[i].last = spans[i].last;
        m_bandList[i].sourceBegin = spans[i].sourceBegin;
        m_bandList[i].sourceEnd = spans[i].sourceEnd;
    }
    m_bandCount = spans.size();
    m_shrinks = std::move(shrinks);
    for (const PyramidLevel& level : laidOut)
        m_images.push_back(level.image.get());
    levels.insert(levels.end(), laidOut.begin(), laidOut.end());
    return true;
}

// How long a thread spins on a band another thread is filling before it sleeps. Bands take a
// few microseconds, so a running filler finishes within it; a filler that has lost its processor
// may not run again for a whole time slice, and a waiter that only yielded would give its own
// processor to whatever else is runnable for as long (the filler perhaps among those waiting for
// one). Asleep, it leaves the processor free until the band is done.
constexpr auto kBandSpin = std::chrono::microseconds(20);

void BandedPyramidFill::waitForBand(const Band& band) const
{
    constexpr int kPausesBetweenClockReads = 32;
    const auto spinEnd = std::chrono::steady_clock::now() + kBandSpin;
    while (!band.filled.load(std::memory_order_acquire)) {
        for (int i = 0; i < kPausesBetweenClockReads; ++i)
            spinPause();
        if (std::chrono::steady_clock::now() < spinEnd)
            continue;
        // Counted before the band is looked at again, so that a filler that sees no sleeper has
        // marked the band before that look (markFilled).
        m_sleepers.fetch_add(1);
        {
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            m_wake.wait(lock, [&] { return band.filled.load(); });
        }
        m_sleepers.fetch_sub(1);
        return;
    }
}

void BandedPyramidFill::markFilled(Band& band)
{
    band.filled.store(true);
    if (m_sleepers.load() == 0)
        return;
    // Taken once so that no sleeper is between its look at the band and its sleep.
    { std::lock_guard<std::mutex> lock(m_wakeMutex); }
    m_wake.notify_all();
}

void BandedPyramidFill::waitUntilFilled() const
{
    for (uint64_t k = 0; k < m_bandCount; ++k)
        waitForBand(m_bandList[k]);
}

void BandedPyramidFill::fillBand(uint64_t index)
{
    Band& band = m_bandList[index];
    // The rows it reads are bands taken before this one: wait for their threads to finish them.
    for (uint64_t k = band.sourceBegin; k < band.sourceEnd; ++k)
        waitForBand(m_bandList[k]);
    const CameraImage& source = *m_images[size_t(band.level - 1)];
    CameraImage& out = const_cast<CameraImage&>(*m_images[size_t(band.level)]);
    struct MarkFilled {
        BandedPyramidFill& fill;
        Band& band;
        ~MarkFilled() { fill.markFilled(band); }
    } mark{*this, band};
    m_shrinks[size_t(band.level - 1)].shrinkRows(source.pixels.data(), source.stride,
                                                 out.pixels.data(), out.stride, band.first,
                                                 band.last);
}

std::shared_ptr<CameraImage> smoothPyramidImage(const PyramidBuilder::Config& config,
                                                const CameraImage& image)
{
    requireReadable(image, "the image to smooth");
    std::shared_ptr<CameraImage> out = newImage(image.width, image.height);
    // Both kernels' sums are exact in 16-bit integers; the results are those of OpenCV's separable
    // filter with the float taps (see IntegerSmoothing.h).
    smoothPyramidRows(config.triangleKernel, image.pixels.data(), image.stride, image.width,
                      image.height, out->pixels.data(), out->stride);
    return out;
}

std::shared_ptr<CameraImage> downscalePyramidImage(const PyramidBuilder::Config& config,
                                                   const CameraImage& source, int32_t width,
                                                   int32_t height)
{
    std::shared_ptr<CameraImage> out = newImage(width, height);
    if (config.resizeLevels && width > 0 && height > 0) {
        requireReadable(source, "the level to resample");
        // Shrinking gives OpenCV's bilinear pixels (see LinearShrinking.h), on the calling thread
        // or, for a large level, in bands of rows beside the helpers the configuration allows;
        // other sizes still go through OpenCV.
        const PyramidShrink shrink(source.width, source.height, width, height);
        if (shrink.valid()) {
            const uint64_t bands = (static_cast<uint64_t>(height) + kShrinkBandRows - 1) /
                                   kShrinkBandRows;
            if (config.rowHelpers > 0 && bands > 1 &&
                int64_t(width) * height >= kMinParallelShrinkPixels) {
                std::exception_ptr failure; // a band's scratch row that could not be allocated
                std::mutex failureMutex;
                cxx_dispatch_apply_dynamic(
                    bands, config.rowHelpers, cxx_dispatch_get_global_queue(), [&](uint64_t i) {
                        const int32_t first = static_cast<int32_t>(i) * kShrinkBandRows;
                        try {
                            shrink.shrinkRows(source.pixels.data(), source.stride,
                                              out->pixels.data(), out->stride, first,
                                              first + kShrinkBandRows);
                        } catch (...) {
                            std::lock_guard<std::mutex> lock(failureMutex);
                            failure = std::current_exception();
                        }
                    });
                if (failure)
                    std::rethrow_exception(failure);
            } else {
                shrink.shrinkRows(source.pixels.data(), source.stride, out->pixels.data(),
                                  out->stride, 0, height);
            }
        } else {
            cv::Mat destination = viewOf(*out);
            cv::resize(viewOf(source), destination, cv::Size(width, height), 0, 0,
                       cv::INTER_LINEAR);
        }
    } else if (!out->pixels.empty()) {
        // A level that is not resampled is black rather than whatever the allocator handed back:
        // its twin is blurred from it and a reader of it must see the same pixels on every run.
        std::memset(out->pixels.data(), 0, out->pixels.size());
    }
    return out;
}

} // namespace bv
