#include "features/pyramid/ImagePyramid.h"

#include "features/pyramid/IntegerSmoothing.h"
#include "features/pyramid/LinearShrinking.h"

#include "base/Exception.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/CameraImage.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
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

// The levels of the CPU builder; the alternative builder builds the same.
void buildLevels(const PyramidBuilder::Config& config, const std::shared_ptr<CameraImage>& input,
                 std::vector<PyramidLevel>& levels)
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
    levels.push_back(base);
    if (config.levels < 2)
        return;

    const int32_t width0 = levels.front().image->width;
    const int32_t height0 = levels.front().image->height;
    double w = width0, h = height0, nominal = 1.0;
    const double factor = double(config.scaleFactor);
    for (int32_t i = 1; i < config.levels; ++i) {
        // Each level from the previous level's rounded size, ties to even.
        w = std::nearbyint(w / factor);
        h = std::nearbyint(h / factor);
        const CameraImage& previous = *levels.back().image;
        PyramidLevel level;
        level.image = downscalePyramidImage(config, previous, int32_t(w), int32_t(h));
        level.image->metadata.intrinsics =
            Intrinsics::scaledToSize(int32_t(w), int32_t(h), previous.metadata.intrinsics);
        if (config.smoothLevels)
            level.smoothed = smoothPyramidImage(config, *level.image);
        nominal *= factor;
        if (config.measuredScale) {
            level.scaleX = float(width0) / float(w);
            level.scaleY = float(height0) / float(h);
        } else {
            level.scaleX = level.scaleY = float(nominal);
        }
        levels.push_back(level);
    }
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
