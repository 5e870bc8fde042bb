/*
 * Fills the fields that have no default initialiser with NaN, and moves the record to and from raw
 * bytes around the shared pointer embedded in it. toBytes and fromBytes rely on the same offsets,
 * so both must change together with the field layout.
 */
#include "frames/images/ImageMetadata.h"

#include <cstring>
#include <limits>

namespace {
constexpr size_t kExtraDataOffset = 288;
constexpr size_t kExtraDataSize = 16;
} // namespace

ImageMetadata::ImageMetadata()
{
    const double nanD = std::numeric_limits<double>::quiet_NaN();
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    timestamp = arrivalTimestamp = exposureDuration = endOfPreprocessingTimestamp = nanD;
    for (float& v : cameraSettings)
        v = nanF;
    carriedFloat = nanF;
    for (float& v : cameraPose)
        v = nanF;
}

void ImageMetadata::setSpareSettings(float value)
{
    for (int i = 0; i < kSpareSettings; ++i)
        cameraSettings[i] = value;
}

float ImageMetadata::extendedIntrinsicsWord() const
{
    float value;
    // Copies the bits without a numeric conversion: the default word 0xFFC00000 reads back as a
    // quiet NaN.
    std::memcpy(&value, &carriedWord, sizeof(value));
    return value;
}

void ImageMetadata::setExtendedIntrinsicsWord(float value)
{
    std::memcpy(&carriedWord, &value, sizeof(value));
}

void ImageMetadata::toBytes(uint8_t* out) const
{
    // This also copies the live pointer's bytes, so the memset has to come after it to keep
    // process addresses out of the output.
    std::memcpy(out, static_cast<const void*>(this), kByteSize);
    std::memset(out + kExtraDataOffset, 0, kExtraDataSize);
}

void ImageMetadata::fromBytes(const uint8_t* in)
{
    // Released through the shared pointer itself, so that the reference count stays right.
    extraData.reset();
    exposureGain = ExposureGainModel();
    // Copy around the shared pointer so that its bytes never come from outside.
    std::memcpy(static_cast<void*>(this), in, kExtraDataOffset);
    // Resumes at byte 304 and copies 376 - 288 - 16 = 72 bytes, which ends just before the gain
    // model.
    std::memcpy(reinterpret_cast<uint8_t*>(this) + kExtraDataOffset + kExtraDataSize,
                in + kExtraDataOffset + kExtraDataSize,
                kByteSize - kExtraDataOffset - kExtraDataSize);
}
