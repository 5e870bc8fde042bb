// The SLAM's shared record factories and value rules: the tracking reference and frame factories,
// stage invocations and camera image copies.

#include "frames/images/CameraImage.h"
#include "slam/records/Frame.h"
#include "slam/records/PatchTrackingReference.h"
#include "slam/records/StageInvocation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using bv::StageInvocation;
using bv::slam::JobHalf;
using bv::slam::PatchTrackingReference;

// Checks the starting state of objects made by the shared factories, and what copying and moving
// do to stage invocations and camera images. A copied invocation shares its owner and flags with
// the source, while a copied image gets pixels of its own. The invocation tests rely on a sample
// whose checked fields are all set, so that a lost or emptied field is visible.
TEST(RecordFactories, TrackingReferenceStartsEmptyAndUnprepared)
{
    const std::shared_ptr<PatchTrackingReference> reference = PatchTrackingReference::create();
    ASSERT_NE(reference, nullptr);
    // A count of one shows that the factory kept no second owner.
    EXPECT_EQ(reference.use_count(), 1);
    EXPECT_FALSE(reference->prepared);
    EXPECT_TRUE(reference->fullResolutionCandidates.empty());
    EXPECT_TRUE(reference->coarseCandidates.empty());
    EXPECT_TRUE(reference->levelCandidates.empty());
    EXPECT_TRUE(reference->pyramids.empty());
    // Only a lower bound, since the standard library may round a requested bucket count up.
    EXPECT_GE(reference->pyramids.bucket_count(), PatchTrackingReference::kInitialBuckets);
    EXPECT_EQ(reference->pyramids.max_load_factor(), 1.0f);
    EXPECT_TRUE(reference->referenceCameras.empty());
}

TEST(RecordFactories, SharedFrameIsADefaultFrame)
{
    const std::shared_ptr<bv::slam::Frame> frame = bv::slam::makeSharedFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(frame->id.isValid());
    EXPECT_TRUE(frame->pointFeatures.empty());
    // lock() gives a non-null pointer only if a shared_ptr owns the frame, so code holding a plain
    // Frame reference can get shared ownership from it.
    EXPECT_EQ(frame->weak_from_this().lock(), frame); // held as a shared frame
}

// The body captures the counter by reference, so the caller's variable must outlive the invocation
// and all its copies.
StageInvocation sampleInvocation(int& calls)
{
    StageInvocation invocation;
    invocation.owner = std::make_shared<int>(5);
    invocation.body = JobHalf(3, [&calls](const bv::SparseConfig&, bv::slam::World&,
                                          const std::shared_ptr<void>&) { ++calls; });
    invocation.name = "a stage name longer than the small-string buffer";
    invocation.activeFlag = std::make_shared<bool>(true);
    invocation.resultReadyFlag = std::make_shared<bool>(false);
    return invocation;
}

// One sample goes through copy construction, move construction and move assignment. The copy is
// taken first and then serves as the reference for the moved objects.
TEST(RecordFactories, StageInvocationCopySharesAndMoveEmpties)
{
    int calls = 0;
    StageInvocation source = sampleInvocation(calls);

    const StageInvocation copy(source);
    EXPECT_EQ(copy.owner, source.owner);
    // Source and copy are the two owners; the temporary from make_shared is gone.
    EXPECT_EQ(source.owner.use_count(), 2);
    EXPECT_EQ(copy.activeFlag, source.activeFlag);
    EXPECT_EQ(copy.resultReadyFlag, source.resultReadyFlag);
    EXPECT_EQ(copy.body.mode, 3);
    EXPECT_TRUE(static_cast<bool>(copy.body.function));
    EXPECT_TRUE(static_cast<bool>(source.body.function));
    EXPECT_EQ(copy.name, source.name);

    StageInvocation moved(std::move(source));
    // Reading the moved-from object is intended here: an emptied source is part of what the type
    // promises. The standard alone leaves a moved-from string or function in an unspecified state.
    EXPECT_EQ(source.owner, nullptr);
    EXPECT_FALSE(static_cast<bool>(source.body.function));
    EXPECT_TRUE(source.name.empty());
    EXPECT_EQ(source.activeFlag, nullptr);
    EXPECT_EQ(source.resultReadyFlag, nullptr);
    EXPECT_EQ(moved.owner, copy.owner);
    EXPECT_EQ(moved.name, copy.name);
    EXPECT_EQ(moved.body.mode, 3);
    ASSERT_TRUE(static_cast<bool>(moved.body.function));

    StageInvocation assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.name.empty());
    EXPECT_EQ(assigned.name, copy.name);

    // A short name (kept inside the string object) is emptied as well.
    StageInvocation shortName;
    shortName.name = "track";
    StageInvocation target(std::move(shortName));
    EXPECT_TRUE(shortName.name.empty());
    EXPECT_EQ(target.name, "track");
}

// The image holds 4 x 3 = 12 bytes without row padding, filled with 0 to 11, so size, stride and
// contents can be compared exactly.
TEST(RecordFactories, CameraImageCopyOwnsItsPixels)
{
    CameraImage image;
    image.allocate8bit(4, 3);
    for (uint64_t i = 0; i < image.pixels.size(); ++i)
        image.pixels.data()[i] = static_cast<uint8_t>(i);
    image.metadata.intrinsics.fx = 500.0f;
    bool called = false;
    // Installed before the copy is made, so the flag records whether copying called it.
    image.preReadCallback = [&called] { called = true; };

    const CameraImage copy(image);
    EXPECT_EQ(copy.width, 4);
    EXPECT_EQ(copy.height, 3);
    EXPECT_EQ(copy.stride, 4);
    EXPECT_EQ(copy.metadata.intrinsics.fx, 500.0f);
    EXPECT_TRUE(copy.pixels.ownsMemory());
    ASSERT_EQ(copy.pixels.size(), 12u);
    EXPECT_NE(copy.pixels.data(), image.pixels.data());
    EXPECT_EQ(std::memcmp(copy.pixels.data(), image.pixels.data(), 12), 0);
    EXPECT_FALSE(static_cast<bool>(copy.preReadCallback));
    EXPECT_TRUE(called); // the source is asked before its pixels are read

    // Pixel 0 was filled with 0; changing the source to 200 must not reach the copy.
    image.pixels.data()[0] = 200;
    EXPECT_EQ(copy.pixels.data()[0], 0);
}

} // namespace
