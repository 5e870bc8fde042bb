// The partial frame copy the triangulation job works on: what it takes of a frame or of the named
// camera records, and how the feature-index mode and the line switch widen it.

#include "slam/backend/TriangulationJob.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bv::slam::Frame;
using bv::slam::FrameImageData;

// Keypoints with descriptors, a built grid and index, one line segment.
template <typename Record>
void fill(Record& record, float shift)
{
    // The points run from x = 10 to 295 plus the shift and y = 40 to 68, so they all lie within
    // the 640 by 480 area given to the grid below.
    for (int i = 0; i < 20; ++i) {
        bv::KeyPoint keypoint;
        keypoint.x = 10.0f + 15.0f * float(i) + shift;
        keypoint.y = 40.0f + 7.0f * float(i % 5);
        record.detectedKeypoints.keypoints.push_back(keypoint);
        bv::slam::Descriptor descriptor{};
        // The first byte differs for each keypoint, so no two descriptors are equal.
        descriptor[0] = uint8_t(i);
        descriptor[1] = uint8_t(3 * i + 1);
        record.detectedKeypoints.descriptors.push_back(descriptor);
        record.detectedKeypoints.depths.push_back(1.0 + 0.1 * i);
    }
    // The index and the grid are built from the lists as they stand, so both calls must come after
    // the loop.
    record.detectedKeypoints.buildDescriptorIndex(12, 20, 2, false);
    record.featureGrid.build(10, 10, {0.0f, 0.0f}, {640.0f, 480.0f},
                             record.detectedKeypoints.keypoints);
    record.lineSegments.push_back(bv::LineSegment2D({5.0f, 5.0f}, {50.0f, 60.0f}));
}

TEST(TriangulationCopy, SearchModeAndLineSwitch)
{
    struct Case {
        int32_t searchMode;
        bool triangulateLines;
        bool grid, sharedIndex, lines;
    };
    // Each row after the first turns on one thing: mode 1 brings the grid, mode 2 shares the
    // descriptor index, and the line switch brings the segments. The first row shows that none of
    // them comes by default.
    const Case cases[] = {
        {0, false, false, false, false},
        {1, false, true, false, false},
        {2, false, false, true, false},
        {0, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.searchMode << ", lines "
                                          << c.triangulateLines);
        bv::SparseConfig config;
        config.triangulationSearchMode() = c.searchMode;
        config.triangulateLines = c.triangulateLines;

        // A frame without camera records: the frame's own features.
        Frame source;
        source.id = {3, 9};
        source.pose.m[9] = 1.5;
        source.inversePose.m[9] = -1.5;
        source.levelScales = {1.0, 1.2};
        fill(source, 0.0f);
        Frame copy;
        // The camera list is empty because this frame has no records; its own keypoints and depths
        // are copied in every mode.
        bv::slam::copyFrameForTriangulation(source, config, {}, copy);
        EXPECT_EQ(copy.id, source.id);
        EXPECT_EQ(copy.pose.m[9], 1.5);
        EXPECT_EQ(copy.levelScales, source.levelScales);
        EXPECT_EQ(copy.detectedKeypoints.keypoints.size(), 20u);
        EXPECT_EQ(copy.detectedKeypoints.depths, source.detectedKeypoints.depths);
        // The source grid is built in every case, so a copy with no reserved cells means the grid
        // was left out.
        EXPECT_EQ(copy.featureGrid.reservedCells() > 0, c.grid);
        // The source index is built as well, so a copy that did not take it compares unequal.
        EXPECT_EQ(copy.detectedKeypoints.descriptorIndex == source.detectedKeypoints.descriptorIndex,
                  c.sharedIndex);
        EXPECT_EQ(copy.lineSegments.size(), c.lines ? 1u : 0u);

        // A multi-camera frame: only the listed records, by the same rules.
        Frame multi;
        multi.id = {3, 10};
        multi.cameras.resize(2);
        for (size_t i = 0; i < multi.cameras.size(); ++i) {
            multi.cameras[i].cameraIndex = int32_t(i);
            multi.cameras[i].frameId = multi.id;
            // The shift equals the record's index, which makes the keypoints of the two cameras
            // distinguishable.
            fill(multi.cameras[i], float(i));
        }
        Frame partial;
        bv::slam::copyFrameForTriangulation(multi, config, {1, 5}, partial);
        ASSERT_EQ(partial.cameras.size(), 2u); // the index past the records is ignored
        // The unlisted record keeps its place and its camera index but gets no keypoints, so
        // positions in the copy still match those in the source.
        EXPECT_TRUE(partial.cameras[0].detectedKeypoints.keypoints.empty());
        EXPECT_EQ(partial.cameras[0].cameraIndex, 0);
        const FrameImageData& copied = partial.cameras[1];
        EXPECT_EQ(copied.detectedKeypoints.keypoints.size(), 20u);
        // Camera 1's first keypoint is at 10 + 0 + 1 = 11; a value of 10 would mean that record 0
        // had been copied instead.
        EXPECT_EQ(copied.detectedKeypoints.keypoints[0].x, 11.0f);
        EXPECT_EQ(copied.featureGrid.reservedCells() > 0, c.grid);
        EXPECT_EQ(copied.detectedKeypoints.descriptorIndex ==
                      multi.cameras[1].detectedKeypoints.descriptorIndex,
                  c.sharedIndex);
        EXPECT_EQ(copied.lineSegments.size(), c.lines ? 1u : 0u);
    }
}

} // namespace
