// The exposure gain model an image's metadata carries beside its recorded bytes.

#include "frames/images/CameraImage.h"
#include "frames/images/ImageMetadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Fills every field that the tests compare, `reserved` included, so a copy that drops one of them
// differs from a fresh model.
ExposureGainModel powerModel()
{
    ExposureGainModel model;
    model.mode = ExposureGainModel::kPower;
    model.reserved = 7;
    model.scale = 127.5f;
    model.firstReference = 15.0f;
    model.secondReference = 12.0f;
    model.firstStrength = 2.0f;
    model.secondStrength = 0.5f;
    return model;
}

void expectSameModel(const ExposureGainModel& a, const ExposureGainModel& b)
{
    // Compares the raw bytes, which takes in `reserved` along with the named settings and demands
    // bit-equal floats.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(ExposureGainModel)), 0);
}

TEST(ImageMetadataGain, DefaultsToNoCompensation)
{
    const ImageMetadata metadata;
    EXPECT_EQ(metadata.exposureGain.mode, ExposureGainModel::kNoCompensation);
    EXPECT_EQ(metadata.exposureGain.scale, ExposureGainModel::kUnitScale);
}

TEST(ImageMetadataGain, CopiesCarryTheModelAndTheRecordedBytesStayAsTheyWere)
{
    ImageMetadata plain;
    plain.timestamp = 4.5;
    ImageMetadata withGain = plain;
    withGain.exposureGain = powerModel();

    std::vector<uint8_t> plainBytes(ImageMetadata::kByteSize), gainBytes(ImageMetadata::kByteSize);
    // The two records differ in the gain model alone, so equal bytes show that toBytes leaves the
    // model out.
    plain.toBytes(plainBytes.data());
    withGain.toBytes(gainBytes.data());
    EXPECT_EQ(plainBytes, gainBytes);

    const ImageMetadata copy = withGain;
    expectSameModel(copy.exposureGain, powerModel());
    CameraImage image;
    image.allocate8bit(2, 2);
    image.metadata = withGain;
    CameraImage deep;
    // Assignment and copyFrom are separate ways for the metadata to travel, and both have to bring
    // the model along.
    deep.copyFrom(image);
    expectSameModel(deep.metadata.exposureGain, powerModel());

    // Bytes read back carry no model: the record is reset to none.
    ImageMetadata read = withGain;
    // `read` starts with the power model, so the mode found afterwards can only come from
    // fromBytes. Code that needs the gain must set it again after reading.
    read.fromBytes(gainBytes.data());
    EXPECT_EQ(read.exposureGain.mode, ExposureGainModel::kNoCompensation);
    EXPECT_EQ(read.timestamp, 4.5);
}

} // namespace
