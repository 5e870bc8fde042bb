/*
 * Turns an 8-bit camera image into a mask of person pixels with the help of an inference service,
 * and tests single positions against that mask. computePersonMask drives the path: it packs image
 * and gravity into tensors, sends them, checks the reply's shape, turns labels into two pixel
 * values, grows the result and optionally shows it. Failures along the way end in a null mask and
 * a warning, with the reason passed along in one error string. No state is held here between
 * calls, and isUnmasked only reads the finished mask.
 */
#include "slam/frontend/PersonMask.h"

#include "slam/records/SparseConfig.h"

#include "base/Log.h"
#include "base/visual/VisualLogger.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

namespace bv {
namespace slam {

const char* const kPersonMaskingTask = "person_masking";
const char* const kPersonMaskImageTensor = "image";
const char* const kPersonMaskGravityTensor = "gravity";
const char* const kPersonMaskReplyTensor = "segmentation";
const char* const kUnspecifiedModelName = "unspecified";
const char* const kPersonMaskView = "Person mask";

namespace {

constexpr float kGravitySteps = 8.0f;
// Has to agree with the two halvings in growPersonMask, which give the size of the grid this step
// samples.
constexpr int32_t kQuarter = 4;
constexpr int kGrowIterations = 2;

// Guards the row arithmetic below: the copies and loops read a full width of bytes from each row,
// so an empty or short image must be turned away first.
bool holdsGrayRows(const CameraImage& image)
{
    return image.width > 0 && image.height > 0 && image.holdsRows(image.width);
}

// The tensor is tightly packed while the image may have padding after each row, so rows are copied
// one by one: source offsets use the stride, target offsets the width.
InferenceTensors maskRequest(const CameraImage& image, const std::array<float, 3>& gravity)
{
    InferenceTensor pixels;
    pixels.type = InferenceTensor::ElementType::UInt8;
    pixels.shape = {image.height, image.width};
    pixels.bytes.resize(size_t(image.width) * size_t(image.height));
    for (int32_t y = 0; y < image.height; ++y)
        std::memcpy(pixels.bytes.data() + size_t(y) * size_t(image.width),
                    image.pixels.data() + int64_t(y) * image.stride, size_t(image.width));
    InferenceTensor direction;
    direction.type = InferenceTensor::ElementType::Float32;
    direction.shape = {1, 3};
    // Directions that fall into the same steps give identical request bytes, so small changes of
    // gravity need not change the request.
    const std::array<float, 3> quantised = quantiseGravity(gravity);
    direction.bytes.resize(sizeof(quantised));
    std::memcpy(direction.bytes.data(), quantised.data(), sizeof(quantised));
    return {{kPersonMaskImageTensor, std::move(pixels)},
            {kPersonMaskGravityTensor, std::move(direction)}};
}

// The reply's segmentation when it is an 8-bit image of exactly the camera image's size.
const InferenceTensor* segmentationOf(const InferenceTensors& reply, const CameraImage& image,
                                      std::string& error)
{
    const auto found = reply.find(kPersonMaskReplyTensor);
    if (found == reply.end()) {
        error = "the reply holds no segmentation";
        return nullptr;
    }
    const InferenceTensor& tensor = found->second;
    // computePersonMask walks the reply's bytes with the camera image's width and height, so a
    // scaled or transposed reply has to be refused here. The returned pointer points into the
    // reply, which must outlive it.
    if (tensor.type != InferenceTensor::ElementType::UInt8 || tensor.shape.size() != 2 ||
        tensor.shape[0] != image.height || tensor.shape[1] != image.width ||
        !tensor.isConsistent()) {
        error = "the segmentation is not an 8-bit image of the camera image's size";
        return nullptr;
    }
    return &tensor;
}

bool askService(const SparseConfig& config, const CameraImage& image,
                const std::array<float, 3>& gravity, InferenceTensors& reply, std::string& error)
{
    const InferenceClientFactory factory = inferenceClientFactory();
    if (!factory) {
        error = "no inference client is installed";
        return false;
    }
    // A standard exception from the factory or the client becomes an error text and false, so it
    // ends in unmasked detection instead of leaving computePersonMask.
    try {
        std::unique_ptr<InferenceClient> client = factory(
            {config.maskingEndpoint, config.maskingServerKey, config.maskingClientSecretKey});
        if (!client) {
            error = "no client for endpoint \"" + config.maskingEndpoint + "\"";
            return false;
        }
        // An empty cache root leaves the reply cache unset; the request is made either way.
        if (!config.maskingCacheRoot.empty())
            client->setUpReplyCache(kPersonMaskingTask, maskingModelName(config.maskingModel),
                                    config.maskingCacheRoot);
        return client->request(kPersonMaskingTask, maskRequest(image, gravity), {},
                               config.maskingTimeoutSeconds, reply, error);
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
}

void showMask(const CameraImage& image, const CameraImage& mask)
{
    VisualLogger& logger = VisualLogger::instance();
    // Checked before the blend is allocated, so normal verbosity pays nothing for the view.
    if (logger.verbosity() <= 1)
        return;
    auto blend = std::make_shared<CameraImage>();
    blend->allocate8bit(image.width, image.height);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* a = image.pixels.data() + int64_t(y) * image.stride;
        const uint8_t* b = mask.pixels.data() + int64_t(y) * mask.stride;
        uint8_t* out = blend->pixels.data() + int64_t(y) * blend->stride;
        // Equal parts of image and mask: a gray value of 100 becomes 177 on a masked pixel and 50
        // on a free one.
        for (int32_t x = 0; x < image.width; ++x)
            out[x] = static_cast<uint8_t>(0.5f * float(a[x]) + 0.5f * float(b[x]));
    }
    VisualImage view;
    view.pixels = blend->pixels.data();
    view.width = blend->width;
    view.height = blend->height;
    view.stride = blend->stride;
    // The view holds a raw pixel pointer; sharing ownership keeps the blend alive for as long as a
    // copy of the view exists.
    view.owner = blend;
    logger.showGrayImage(view, kPersonMaskView);
}

} // namespace

std::array<float, 3> quantiseGravity(const std::array<float, 3>& gravity)
{
    std::array<float, 3> out;
    // With eight steps per unit, 0.99 gives 7.92, cut to 7, hence 0.875; -0.99 gives -0.875, and
    // 0.1 gives 0.
    for (size_t i = 0; i < 3; ++i)
        out[i] = std::trunc(gravity[i] * kGravitySteps) * (1.0f / kGravitySteps);
    return out;
}

std::string maskingModelName(const std::string& modelPath)
{
    // "models/seg.bin" gives "seg.bin"; a path without a slash is taken whole, and one ending in a
    // slash leaves an empty name, which falls back.
    const size_t slash = modelPath.rfind('/');
    const std::string name = slash == std::string::npos ? modelPath : modelPath.substr(slash + 1);
    return isPlainFileName(name) ? name : kUnspecifiedModelName;
}

void growPersonMask(CameraImage& mask)
{
    // Halving twice rounds down like a division by four: 642 gives 321, then 160. A side below 4
    // gives 0 and the mask stays untouched.
    const int32_t width = (mask.width / 2) / 2;
    const int32_t height = (mask.height / 2) / 2;
    if (width <= 0 || height <= 0 || !holdsGrayRows(mask))
        return;
    CameraImage quarter;
    quarter.allocate8bit(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            quarter.pixels.data()[int64_t(y) * quarter.stride + x] =
                mask.pixels.data()[int64_t(y) * kQuarter * mask.stride + x * kQuarter];
    // Two passes reach two cells along a row or column, which is 8 pixels: a lone cell covering
    // columns 40 to 43 spreads to 32 to 51 in its own row.
    CameraImage::dilateCross(quarter, kGrowIterations);
    for (int32_t y = 0; y < mask.height; ++y) {
        const uint8_t* source =
            quarter.pixels.data() + int64_t(std::min(y / kQuarter, height - 1)) * quarter.stride;
        uint8_t* row = mask.pixels.data() + int64_t(y) * mask.stride;
        // The clamp serves widths that are not a multiple of four: at width 642, column 641 falls
        // in cell 160, but the last cell is 159.
        for (int32_t x = 0; x < mask.width; ++x)
            row[x] = source[std::min(x / kQuarter, width - 1)];
    }
}

std::shared_ptr<CameraImage> computePersonMask(const SparseConfig& config, const CameraImage& image,
                                               const std::array<float, 3>& gravity)
{
    if (config.maskingMode != 1)
        return nullptr;
    if (!holdsGrayRows(image)) {
        BV_LOG_WARNING("person mask: the camera image holds no 8-bit rows; detecting unmasked");
        return nullptr;
    }
    InferenceTensors reply;
    std::string error;
    const InferenceTensor* segmentation = nullptr;
    // segmentation stays null if either step fails, so one check below covers both and logs the
    // step's error.
    if (askService(config, image, gravity, reply, error))
        segmentation = segmentationOf(reply, image, error);
    if (!segmentation) {
        BV_LOG_WARNING("person mask: %s; detecting unmasked", error.c_str());
        return nullptr;
    }
    auto mask = std::make_shared<CameraImage>();
    mask->allocate8bit(image.width, image.height);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* labels = segmentation->bytes.data() + size_t(y) * size_t(image.width);
        uint8_t* row = mask->pixels.data() + int64_t(y) * mask->stride;
        // Compared as integers, so a configured label outside 0 to 255 matches no pixel and the
        // mask stays free.
        for (int32_t x = 0; x < image.width; ++x)
            row[x] = int32_t(labels[x]) == config.maskingPersonLabel ? kMaskedPixel : kFreePixel;
    }
    growPersonMask(*mask);
    showMask(image, *mask);
    return mask;
}

bool isUnmasked(const CameraImage& mask, float x, float y)
{
    // Written as a negation so that NaN is kept too. Testing before the cast matters: -0.5 would
    // truncate to column 0 and be looked up there.
    if (!(x >= 0.0f && y >= 0.0f))
        return true;
    const int64_t column = static_cast<int64_t>(x);
    const int64_t row = static_cast<int64_t>(y);
    // In a mask 640 wide, x = 639.9 is looked up in column 639, while 640.0 is outside and kept.
    if (column >= mask.width || row >= mask.height)
        return true;
    return mask.pixels.data()[row * mask.stride + column] == kFreePixel;
}

} // namespace slam
} // namespace bv
