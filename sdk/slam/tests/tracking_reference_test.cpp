// The tracking reference record: search windows per pyramid level, camera entries of the
// reference frame and the lazily built remapped image.

#include "slam/records/SparseConfig.h"
#include "slam/world/TrackingReference.h"

#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace {

using bv::slam::TrackingReference;

// Checks how a tracking reference is filled from a live frame slot, a frame and a config, and what
// its lookups then return. setWindows derives per-level search sizes from the config, while
// setCameras turns a frame into camera entries that the image lookups index. Those lookups need
// setCameras first, since an empty entry list throws. The remapped image is cached per entry, so
// the table passed matters only on the call that builds it. Tracked keypoints come from the slot's
// matches and need no camera entries.
constexpr int32_t kPrimary = bv::slam::FeatureRef::kFrameCamera;

TrackingReference freshReference()
{
    return TrackingReference(std::make_shared<bv::slam::LiveFrameSlot>());
}

TEST(TrackingReference, WindowsPerLevel)
{
    struct Row {
        int32_t mode;
        int32_t radius;
        int32_t levels;
        float scale;
        std::vector<int32_t> radii;
        std::vector<int32_t> areas;
    };
    // Mode 4 multiplies the radius by the scale per level and rounds up: 2, 2.4, 2.88, 3.456 give
    // 2, 3, 3, 4. Modes 0 and 2 keep one radius for all levels. An area is the square of 2r + 1,
    // so radius 4 gives 81.
    const Row rows[] = {
        {4, 2, 4, 1.2f, {2, 3, 3, 4}, {25, 49, 49, 81}},
        {2, 2, 8, 1.2f, std::vector<int32_t>(8, 2), std::vector<int32_t>(8, 25)},
        {0, 1, 2, 2.0f, {1, 1}, {9, 9}},
        {4, 3, 3, 2.0f, {3, 6, 12}, {49, 169, 625}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        bv::SparseConfig config;
        config.searchWindowMode() = row.mode;
        config.searchWindowRadius() = row.radius;
        config.primaryExtractor.pyramidLevels = row.levels;
        config.primaryExtractor.scaleFactor = row.scale;
        TrackingReference reference = freshReference();
        reference.windowRadius = {7}; // replaced, not appended to
        reference.setWindows(config);
        EXPECT_EQ(reference.windowRadius, row.radii);
        EXPECT_EQ(reference.windowArea, row.areas);
    }
    // Any other mode leaves both as they are.
    for (int32_t mode : {-1, 5}) {
        bv::SparseConfig config;
        config.searchWindowMode() = mode;
        TrackingReference reference = freshReference();
        reference.windowRadius = {7};
        reference.setWindows(config);
        EXPECT_EQ(reference.windowRadius, std::vector<int32_t>{7});
        EXPECT_TRUE(reference.windowArea.empty());
    }
}

TEST(TrackingReference, FrameWithoutRecordsGivesOneEntry)
{
    TrackingReference reference = freshReference();
    EXPECT_TRUE(reference.slot->isTrackingReference);
    // No camera entries exist before setCameras, so even the primary camera is out of range.
    EXPECT_THROW(reference.cameraImage(kPrimary), std::out_of_range);

    auto frame = bv::slam::makeSharedFrame();
    frame->primaryImage = std::make_shared<CameraImage>();
    reference.setCameras(frame);
    ASSERT_EQ(reference.cameras.size(), 1u);
    EXPECT_EQ(reference.cameraImage(kPrimary), frame->primaryImage.get());
    // Index 0 and the primary constant lead to the same entry when the frame has no camera
    // records.
    EXPECT_EQ(reference.cameraImage(0), frame->primaryImage.get());
    EXPECT_EQ(reference.cameraImageShared(kPrimary), frame->primaryImage);
    try {
        reference.cameraImage(1);
        FAIL() << "camera 1 does not exist";
    } catch (const std::out_of_range& error) {
        // The message is compared as well as the type, which EXPECT_THROW could not do.
        EXPECT_STREQ(error.what(), "invalid vector<T> subscript");
    }
    EXPECT_THROW(reference.cameraImage(-3), std::out_of_range);
    reference.clearCameras();
    EXPECT_TRUE(reference.cameras.empty());
}

TEST(TrackingReference, CameraRecordsFillTheirOwnEntries)
{
    auto frame = bv::slam::makeSharedFrame();
    frame->cameras.resize(3);
    const KV::Intrinsics intrinsics = KV::Intrinsics::Identity(64, 48);
    for (int32_t i = 0; i < 3; ++i) {
        bv::slam::FrameImageData& record = frame->cameras[size_t(i)];
        record.frameId = bv::slam::FrameId{1, 2};
        // Records 0, 1, 2 describe cameras 2, 1, 0, so an entry must be chosen by cameraIndex and
        // not by the record's position.
        record.cameraIndex = 2 - i; // stored in reverse
        record.primaryIntrinsics = intrinsics;
        record.primaryImage = std::make_shared<CameraImage>();
    }
    frame->cameras[1].frameId = bv::slam::FrameId{}; // camera 1's record has no ids
    TrackingReference reference = freshReference();
    reference.setCameras(frame);
    ASSERT_EQ(reference.cameras.size(), 3u);
    EXPECT_EQ(reference.cameraImage(2), frame->cameras[0].primaryImage.get());
    EXPECT_EQ(reference.cameraImage(0), frame->cameras[2].primaryImage.get());
    // The entry exists but was not filled, because its record has a default frame id: callers get
    // null here, not an exception.
    EXPECT_EQ(reference.cameraImage(1), nullptr);
}

TEST(TrackingReference, RemappedImageIsBuiltOnce)
{
    auto frame = bv::slam::makeSharedFrame();
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(4, 3);
    // The 4 by 3 image holds the values 0 to 11, so each pixel's value is its offset.
    std::iota(image->pixels.data(), image->pixels.data() + 12, uint8_t(0));
    frame->primaryImage = image;
    // A stereo frame's second image is not the remapped one.
    frame->secondaryImage = std::make_shared<CameraImage>();
    TrackingReference reference = freshReference();
    reference.setCameras(frame);
    EXPECT_EQ(reference.cachedRemappedImage(kPrimary), nullptr);

    std::vector<uint8_t> inverted(256);
    for (int v = 0; v < 256; ++v)
        inverted[size_t(v)] = uint8_t(255 - v);
    const auto remapped = reference.remappedImage(kPrimary, inverted);
    ASSERT_TRUE(remapped);
    EXPECT_EQ(remapped->width, 4);
    EXPECT_EQ(remapped->height, 3);
    // The table maps a value v to 255 - v: the first pixel goes from 0 to 255 and the last from 11
    // to 244.
    EXPECT_EQ(remapped->pixels.data()[0], 255);
    EXPECT_EQ(remapped->pixels.data()[11], 244);

    std::vector<uint8_t> identity(256);
    std::iota(identity.begin(), identity.end(), uint8_t(0));
    // The identity table is ignored because an image is already cached under the same entry; the
    // same pointer must come back.
    EXPECT_EQ(reference.remappedImage(0, identity), remapped);
    EXPECT_EQ(reference.cachedRemappedImage(0), remapped.get());
    // The secondary image adds no camera entry, so index 1 stays out of range.
    EXPECT_THROW(reference.remappedImage(1, identity), std::out_of_range);
    // Once released, the next request builds it again, through the table it is given.
    reference.setRemappedImage(kPrimary, nullptr);
    // A last pixel of 11, not 244, shows that the image was rebuilt through the identity table.
    EXPECT_EQ(reference.remappedImage(0, identity)->pixels.data()[11], 11);
}

TEST(TrackingReference, TrackedKeypointsComeFromMatchesInTheTrackedState)
{
    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->matchesA.resize(3);
    for (size_t i = 0; i < 3; ++i) {
        slot->matchesA[i].frameId = bv::slam::FrameId{1, 5};
        slot->matchesA[i].cameraIndex = kPrimary;
        slot->matchesA[i].keypointIndex = int32_t(i);
    }
    // Matches 0 and 2 get the tracked state and match 1 keeps its default, so two of the three are
    // collected.
    slot->matchesA[0].provisional = TrackingReference::kTrackedState;
    slot->matchesA[2].provisional = TrackingReference::kTrackedState;
    TrackingReference reference(slot);
    reference.addTrackedKeypoints();
    EXPECT_EQ(reference.trackedKeypoints.size(), 2u);
    // The key pairs the second number of the frame id, 5 here, with the match's location.
    EXPECT_EQ(reference.trackedKeypoints.count({5, slot->matchesA[2].location()}), 1u);
    EXPECT_EQ(reference.trackedKeypoints.count({5, slot->matchesA[1].location()}), 0u);
}

} // namespace
