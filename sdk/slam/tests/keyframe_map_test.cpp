// The keyframe map: storing, finding, erasing and resolving frames and feature references, the
// pending-line queue, deep copies, and its record (the World's tag-1 record): golden bytes, a
// full round trip through a file, refused entries and damaged input.

#include "slam/records/Map.h"

#include "base/serialization/FileBuffer.h"
#include "frames/images/ImageMetadataRecords.h"
#include "kvtest/Fuzz.h"
#include "kvtest/ScratchHome.h"
#include "slam/records/FrameSerializer.h"
#include "slam_record_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

using slamtest::Bytes;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameImageData;
using slamtest::Record;
using slamtest::bytesOf;
using slamtest::multiCameraFrame;
using slamtest::recordsOf;
using slamtest::singleCameraFrame;
using slamtest::viewOf;
using bv::slam::LineFeature;
using bv::slam::Map;
using bv::slam::PointFeature;

FeatureRef refTo(const FrameId& id, int64_t slot, int32_t camera = FeatureRef::kFrameCamera)
{
    FeatureRef ref;
    ref.frame = id;
    ref.camera = camera;
    ref.detection = int32_t(slot);
    ref.slot = slot;
    return ref;
}

Bytes mapBytes(const Map& map) { return bytesOf(map); }

void patch32(Bytes& bytes, size_t offset, uint32_t value)
{
    std::memcpy(&bytes[offset], &value, 4);
}

// A map of a single-camera keyframe with `keypoints` keypoints (indexed), a multi-camera keyframe
// of three cameras and two pending lines.
Map sampleMap(int keypoints)
{
    Map map;
    map.insertFrame(singleCameraFrame({1, 10}, keypoints, true));
    map.insertFrame(multiCameraFrame({1, 11}, 3));
    map.queuePendingLine(refTo({1, 10}, 1));
    map.queuePendingLine(refTo({1, 10}, 0));
    return map;
}

TEST(KeyframeMapRecord, EmptyMapGoldenBytes)
{
    const Map empty;
    const Bytes bytes = mapBytes(empty);
    const Bytes golden = {0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          1, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, golden);
    EXPECT_EQ(empty.serializedSize(), 48u);

    Map read = sampleMap(10);
    EXPECT_EQ(read.deserialize(viewOf(bytes), 0), 48u);
    EXPECT_EQ(read.frameCount(), 0u);
    EXPECT_TRUE(read.pendingLines().empty());

    // A first record of tag 1: 0 and an empty map.
    Bytes swapped = bytes;
    patch32(swapped, 0, 1);
    Map refused = sampleMap(10);
    EXPECT_EQ(refused.deserialize(viewOf(swapped), 0), 0u);
    EXPECT_EQ(refused.frameCount(), 0u);
}

TEST(KeyframeMapRecord, RoundTripThroughAFile)
{
    const Map map = sampleMap(500);
    const Bytes bytes = mapBytes(map);
    EXPECT_EQ(map.serializedSize(), bytes.size());
    // A = 16 + Σ (48 + F) for the frame table; B = 16 + 48 per pending line.
    const auto records = recordsOf(bytes.data(), bytes.size());
    ASSERT_EQ(records.size(), 2u);
    uint64_t frames = 16;
    map.forEachFrame([&](const std::shared_ptr<Frame>& frame) {
        frames += 48 + bv::slam::FrameSerializer(*frame).serializedSize();
    });
    EXPECT_EQ(records[0].length, frames);
    EXPECT_EQ(records[1].length, 16 + 48 * 2u);

    kvtest::ScratchHome scratch("keyframe-map");
    const std::string path = (scratch.home() / "map.bin").string();
    {
        bv::FileBuffer file(path);
        ASSERT_EQ(map.serialize(file), bytes.size());
        ASSERT_TRUE(file.close());
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes fromFile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(fromFile, bytes);

    Map loaded;
    ASSERT_EQ(loaded.deserialize(viewOf(fromFile), 0), bytes.size());
    ASSERT_EQ(loaded.frameCount(), 2u);
    const auto single = loaded.findFrameShared({1, 10});
    const auto multi = loaded.findFrameShared({1, 11});
    ASSERT_TRUE(single && multi);
    const auto original = map.findFrameShared({1, 10});
    EXPECT_NE(single, original);
    EXPECT_EQ(single->detectedKeypoints.keypoints.size(), 500u);
    ASSERT_TRUE(single->detectedKeypoints.descriptorIndex);
    EXPECT_EQ(single->detectedKeypoints.descriptorIndex->size(), 500u);
    EXPECT_EQ(single->featureGrid.cols(), original->featureGrid.cols());
    EXPECT_EQ(single->featureGrid.cell(3, 3).size(), original->featureGrid.cell(3, 3).size());
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(single->inversePose.m[i], single->pose.inversed().m[i], 0.0);
    EXPECT_EQ(single->lineFeatures.size(), 2u);
    EXPECT_EQ(single->pointFeatures[2].ref, original->pointFeatures[2].ref);
    ASSERT_EQ(multi->cameras.size(), 3u);
    for (const FrameImageData& camera : multi->cameras)
        EXPECT_EQ(camera.owner, multi.get());
    EXPECT_EQ(multi->cameras[2].detectedKeypoints.keypoints.size(), 60u);
    EXPECT_EQ(loaded.pendingLines().size(), 2u);
    EXPECT_EQ(loaded.pointFeatureCount(), map.pointFeatureCount());
    EXPECT_EQ(loaded.lineFeatureCount(), map.lineFeatureCount());
    EXPECT_NE(loaded.findLineFeature(refTo({1, 10}, 1)), nullptr);

    // Saved again: the same bytes (the table is rebuilt in the same order from the same count).
    EXPECT_EQ(mapBytes(loaded), bytes);
}

// Set by FileSavedByAnotherProcessLoads for the copy of this program it starts.
constexpr const char* kLoadPathVariable = "KV_SLAM_MAP_RECORD_LOAD";

// Run only in the copy started below: loads the file, checks what was stored and rebuilt, and
// saves the map again over the file's own bytes.
TEST(KeyframeMapRecord, LoadsAFileSavedByAnotherProcess)
{
    const char* path = std::getenv(kLoadPathVariable);
    if (!path)
        GTEST_SKIP() << "run by FileSavedByAnotherProcessLoads";
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Map loaded;
    ASSERT_EQ(loaded.deserialize(viewOf(bytes), 0), bytes.size());
    ASSERT_EQ(loaded.frameCount(), 2u);
    const auto single = loaded.findFrameShared({1, 10});
    const auto multi = loaded.findFrameShared({1, 11});
    ASSERT_TRUE(single && multi);
    EXPECT_EQ(single->detectedKeypoints.keypoints.size(), 500u);
    ASSERT_TRUE(single->detectedKeypoints.descriptorIndex);
    EXPECT_EQ(single->detectedKeypoints.descriptorIndex->size(), 500u);
    EXPECT_GT(single->featureGrid.cols(), 0);
    for (const FrameImageData& camera : multi->cameras)
        EXPECT_EQ(camera.owner, multi.get());
    EXPECT_EQ(loaded.pendingLines().size(), 2u);
    EXPECT_EQ(mapBytes(loaded), bytes);
}

TEST(KeyframeMapRecord, FileSavedByAnotherProcessLoads)
{
    kvtest::ScratchHome scratch("keyframe-map-process");
    const std::string path = (scratch.home() / "map.bin").string();
    {
        bv::FileBuffer file(path);
        ASSERT_NE(sampleMap(500).serialize(file), 0u);
        ASSERT_TRUE(file.close());
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kLoadPathVariable) + "='" + path + "' '" + self +
                                "' --gtest_brief=1 "
                                "--gtest_filter=KeyframeMapRecord.LoadsAFileSavedByAnotherProcess"
                                " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(KeyframeMapRecord, RefusedEntriesFailTheRead)
{
    Map map;
    map.insertFrame(singleCameraFrame({2, 1}, 10, false));
    const Bytes bytes = mapBytes(map);
    const auto outer = recordsOf(bytes.data(), bytes.size());
    const size_t table = outer[0].offset + 8;
    // Table payload: count (16), key record (8 + 24, the id at +16 inside), value record.
    const size_t keyWord1 = table + 16 + 8 + 8 + 8;
    const size_t value = table + 16 + 32;

    Bytes foreignKey = bytes;
    foreignKey[keyWord1] ^= 1;
    Bytes nullEntry(bytes.begin(), bytes.begin() + long(value));
    const uint8_t nullRecord[] = {2, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    nullEntry.insert(nullEntry.end(), std::begin(nullRecord), std::end(nullRecord));
    const Bytes pending(bytes.begin() + long(outer[1].offset), bytes.end());
    nullEntry.insert(nullEntry.end(), pending.begin(), pending.end());
    patch32(nullEntry, outer[0].offset + 4, uint32_t(16 + 32 + 17));
    Bytes damagedFrame = bytes;
    patch32(damagedFrame, value + 8 + 8 + 4, 0x100); // the frame's id record: wrong length

    struct Case {
        const char* name;
        const Bytes& bytes;
    } cases[] = {{"key differs from the frame's id", foreignKey},
                 {"entry without a frame", nullEntry},
                 {"frame record damaged", damagedFrame}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map read;
        EXPECT_EQ(read.deserialize(viewOf(c.bytes), 0), 0u);
        EXPECT_EQ(read.frameCount(), 0u);
    }

    // A sound table followed by the end: 0, the frames stay, no pending lines.
    Map framesOnly;
    const Bytes cut(bytes.begin(), bytes.begin() + long(outer[1].offset));
    EXPECT_EQ(framesOnly.deserialize(viewOf(cut), 0), 0u);
    EXPECT_EQ(framesOnly.frameCount(), 1u);
}

TEST(KeyframeMapRecord, DamagedInputGivesZeroWithoutCrashing)
{
    Map map;
    map.insertFrame(singleCameraFrame({3, 1}, 12, true));
    map.insertFrame(multiCameraFrame({3, 2}, 2));
    map.queuePendingLine(refTo({3, 1}, 0));
    const Bytes bytes = mapBytes(map);

    // Every truncation.
    for (size_t size = 0; size < bytes.size(); ++size) {
        Map read;
        ASSERT_EQ(read.deserialize(ByteBuffer::view(bytes.data(), size), 0), 0u) << size;
    }
    // Every record length made to run past its parent, and every count record raised by one or
    // made huge, at any depth of nesting.
    std::vector<std::pair<size_t, bool>> headers; // offset, is a count record
    std::function<void(size_t, size_t)> walk = [&](size_t begin, size_t size) {
        const auto list = recordsOf(bytes.data() + begin, size);
        size_t covered = 0;
        for (const Record& r : list)
            covered += 8 + r.length;
        bool anyPayload = false;
        for (const Record& r : list)
            anyPayload = anyPayload || r.length > 0;
        // Raw payloads (zeros, small integers) can look like runs of empty records.
        if (covered != size || !anyPayload)
            return;
        // A container's count record: tag 0, 8 bytes, the number of element records after it
        // (two per entry in a map).
        uint64_t count = ~uint64_t(0);
        if (!list.empty() && list[0].tag == 0 && list[0].length == 8)
            std::memcpy(&count, bytes.data() + begin + 8, 8);
        const uint64_t elements = list.size() - 1;
        const bool container = count == elements || 2 * count == elements;
        for (const Record& r : list) {
            headers.push_back({begin + r.offset, container && r.offset == 0});
            // The image metadata run's reader (frames module) steps over damaged records
            // inside its pose and lens records; its framing is left to that module's tests.
            if (r.length >= 8 && r.length != kImageMetadataRunBytes)
                walk(begin + r.offset + 8, r.length);
        }
    };
    walk(0, bytes.size());
    ASSERT_GT(headers.size(), 100u);
    for (const auto& [offset, isCount] : headers) {
        for (uint32_t length : {0x7FFFFFF0u, 0x80000000u, 0xFFFFFFFFu}) {
            Bytes damaged = bytes;
            patch32(damaged, offset + 4, length);
            Map read;
            EXPECT_EQ(read.deserialize(viewOf(damaged), 0), 0u) << "length at " << offset;
        }
        if (isCount) {
            uint64_t count = 0;
            std::memcpy(&count, &bytes[offset + 8], 8);
            for (uint64_t forged : {count + 1, uint64_t(1) << 60}) {
                Bytes damaged = bytes;
                std::memcpy(&damaged[offset + 8], &forged, 8);
                Map read;
                EXPECT_EQ(read.deserialize(viewOf(damaged), 0), 0u) << "count at " << offset;
            }
        }
    }
    // Random changes: no crash, no read outside the input.
    kvtest::fuzzReader(bytes, [](const ByteBuffer& view) {
        Map read;
        EXPECT_LE(read.deserialize(view, 0), view.size());
    }, 200, 50);
}

TEST(KeyframeMap, InsertEraseAndListeners)
{
    Map map;
    int calls = 0;
    auto listeners = std::make_shared<bv::slam::PoseListenerList>();
    listeners->push_back([&](const std::shared_ptr<Frame>&) { ++calls; });
    auto first = singleCameraFrame({5, 1}, 0, false);
    auto second = singleCameraFrame({5, 1}, 0, false);
    second->poseListeners = listeners;
    EXPECT_FALSE(map.insertFrame(nullptr));
    EXPECT_FALSE(map.insertFrame(std::make_shared<Frame>()));
    EXPECT_TRUE(map.insertFrame(first));
    EXPECT_TRUE(map.insertFrame(second)); // replaces, and tells the new frame's listeners
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(map.findFrameShared({5, 1}), second);
    EXPECT_EQ(map.frameCount(), 1u);

    map.queuePendingLine(refTo({5, 1}, 0));
    EXPECT_TRUE(map.eraseFrame({5, 1}));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(map.eraseFrame({5, 1}));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(map.findFrameShared({5, 1}));
    // Its references stay queued but no longer resolve.
    ASSERT_EQ(map.pendingLines().size(), 1u);
    EXPECT_EQ(map.findLineFeature(*map.pendingLines().begin()), nullptr);
    EXPECT_EQ(second.use_count(), 1); // the caller's pointer keeps the frame
}

TEST(KeyframeMap, ResolvesAndRemovesFeatures)
{
    Map map;
    const FrameId id{6, 1};
    map.insertFrame(singleCameraFrame(id, 0, false));
    const auto frame = map.findFrameShared(id);
    auto listeners = std::make_shared<bv::slam::FeatureListenerList>();
    std::vector<FeatureRef> notified;
    listeners->pointListeners.push_back(
        [&](const FeatureRef& ref, const FrameId&) { notified.push_back(ref); });
    frame->pointFeatures[1].listeners = listeners;

    EXPECT_EQ(map.findPointFeature(refTo(id, 1)), &frame->pointFeatures[1]);
    EXPECT_EQ(map.findLineFeature(refTo(id, 1)), &frame->lineFeatures[1]);
    struct Case {
        const char* name;
        FeatureRef ref;
    } unresolved[] = {{"absent frame", refTo({6, 2}, 1)},
                      {"slot out of range", refTo(id, 4)},
                      {"other camera", refTo(id, 1, 0)},
                      {"negative slot", refTo(id, -1)}};
    for (const Case& c : unresolved) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map.findPointFeature(c.ref), nullptr);
    }

    map.removePointFeature(refTo(id, 1));
    EXPECT_EQ(frame->pointFeatureCount, 3);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], refTo(id, 1));
    EXPECT_FALSE(frame->pointFeatures[1].ref.frame.isValid());
    EXPECT_FALSE(frame->pointFeatures[1].listeners);
    EXPECT_TRUE(std::isnan(frame->pointFeatures[1].position()[0]));
    EXPECT_EQ(frame->freePointSlots, std::vector<int32_t>{1});
    EXPECT_EQ(map.findPointFeature(refTo(id, 1)), nullptr); // stale now
    map.removePointFeature(refTo(id, 1));                   // nothing more happens
    EXPECT_EQ(frame->pointFeatureCount, 3);

    // A line: a reference to a reused slot leaves the slot but leaves the queue.
    map.queuePendingLine(refTo(id, 0));
    map.queuePendingLine(refTo({6, 2}, 0));
    map.removeLineFeature(refTo(id, 0));
    EXPECT_EQ(frame->lineFeatureCount, 1);
    EXPECT_EQ(frame->lineFeatures[0].end(), (bv::slam::Vector3{0, 0, 0}));
    EXPECT_EQ(frame->lineFeatures[0].segmentParameters()[0], LineFeature::kUnsetParameter);
    const FeatureRef reused =
        frame->addLineFeature(FeatureRef::kFrameCamera, 9, 1, {0, 0, 1}, {1, 0, 1}, nullptr);
    EXPECT_EQ(reused.slot, 0);
    map.queuePendingLine(refTo(id, 0));
    map.removeLineFeature(refTo(id, 0)); // stale: the slot stays, the reference goes
    EXPECT_EQ(map.findLineFeature(reused), &frame->lineFeatures[0]);
    EXPECT_EQ(map.pendingLines().size(), 1u);
    map.removeLineFeature(refTo({6, 2}, 0)); // frame absent: nothing changes
    EXPECT_EQ(map.pendingLines().size(), 1u);
    EXPECT_EQ(map.pointFeatureCount(), 3u);
    EXPECT_EQ(map.lineFeatureCount(), 2u);
}

TEST(KeyframeMap, PendingLinesOrderAndEquivalence)
{
    Map map;
    map.queuePendingLine(refTo({2, 0}, 1));
    map.queuePendingLine(refTo({1, 5}, 3));
    map.queuePendingLine(refTo({1, 5}, 2));
    map.queuePendingLine(refTo({1, 5}, 2, 0)); // differs only in camera: the same element
    FeatureRef otherKind = refTo({1, 5}, 2);
    otherKind.detection = 77;
    map.queuePendingLine(otherKind);
    std::vector<std::pair<uint64_t, int64_t>> order;
    for (const FeatureRef& ref : map.pendingLines())
        order.push_back({ref.frame.w0, ref.slot});
    EXPECT_EQ(order, (std::vector<std::pair<uint64_t, int64_t>>{{1, 2}, {1, 3}, {2, 1}}));
    map.clearPendingLines();
    EXPECT_TRUE(map.pendingLines().empty());
}

TEST(KeyframeMap, VisitorsAndCounts)
{
    Map map;
    map.insertFrame(singleCameraFrame({7, 1}, 0, false));
    map.insertFrame(singleCameraFrame({7, 2}, 0, false));
    map.removeLineFeature(refTo({7, 1}, 1));
    int lines = 0;
    int invalid = 0;
    map.forEachLineFeature([&](LineFeature* line) {
        ++lines;
        invalid += line->ref.frame.isValid() ? 0 : 1;
    });
    EXPECT_EQ(lines, 4);   // freed slots included
    EXPECT_EQ(invalid, 1);
    // A visitor counting in its own state starts afresh for every frame.
    std::vector<int> perFrame;
    struct Counter {
        std::vector<int>* out;
        int seen = 0;
        void operator()(PointFeature*) { out->push_back(++seen); }
    };
    map.forEachPointFeature(Counter{&perFrame});
    EXPECT_EQ(perFrame, (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4}));
    EXPECT_THROW(map.forEachFrame(Map::FrameVisitor()), std::bad_function_call);
    EXPECT_NO_THROW(Map().forEachFrame(Map::FrameVisitor()));
    EXPECT_EQ(map.pointFeatureCount(), 8u);
    EXPECT_EQ(map.lineFeatureCount(), 3u);
    map.clear();
    EXPECT_EQ(map.frameCount(), 0u);
    EXPECT_EQ(map.frames().bucket_count(), Map().frames().bucket_count());
}

TEST(KeyframeMap, CopiesAreIndependent)
{
    Map map = sampleMap(20);
    const Map copy(map);
    EXPECT_EQ(copy.frameCount(), 2u);
    EXPECT_TRUE(copy.pendingLines().empty());
    const FeatureRef ref = refTo({1, 10}, 2);
    ASSERT_NE(copy.findPointFeature(ref), nullptr);
    EXPECT_NE(copy.findPointFeature(ref), map.findPointFeature(ref));
    map.removePointFeature(ref);
    EXPECT_NE(copy.findPointFeature(ref), nullptr);
    const auto multi = copy.findFrameShared({1, 11});
    for (const FrameImageData& camera : multi->cameras)
        EXPECT_EQ(camera.owner, multi.get());
    map.findFrameShared({1, 10})->detectedKeypoints.keypoints.clear();
    EXPECT_EQ(copy.findFrameShared({1, 10})->detectedKeypoints.keypoints.size(), 20u);
}

} // namespace
