/*
 * Makes repeatable SLAM test data and takes serialized bytes apart. Small helpers fill single
 * parts such as keypoints, segments and features; the frame and camera builders assemble them, and
 * the rig frame puts camera records on top of a frame without keypoints. On the byte side an
 * object is flattened to a vector, recordsOf walks it as a flat list of tag, length and payload,
 * and the other tag helpers select or drop whole records from that walk. Values vary with seed,
 * slot, index or frame id, so that swapped fields show up.
 */
#pragma once

// Builders of SLAM frames, camera records and keypoint sets filled with distinct values, and
// helpers that look at tagged records, for the record tests of the keyframe map.

#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/Serializable.h"
#include "slam/records/Frame.h"
#include "slam/records/FrameElementSerializers.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace slamtest {

using Bytes = std::vector<uint8_t>;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameImageData;
using bv::slam::KeypointSet;

inline Bytes bytesOf(const bv::Serializable& object)
{
    bv::MemoryBlockBuffer buffer;
    const uint64_t written = object.serialize(buffer);
    // The whole block is copied and then cut to the count serialize returned, so block contents
    // past the written bytes stay out of comparisons and record walks.
    const uint8_t* data = buffer.block().data();
    Bytes bytes(data, data + buffer.block().size());
    bytes.resize(written);
    return bytes;
}

inline ByteBuffer viewOf(const Bytes& bytes)
{
    return ByteBuffer::view(bytes.data(), bytes.size());
}

// A header is 8 bytes, tag then length, and length counts the payload alone. The payload therefore
// starts at offset + 8 and the next header at offset + 8 + length.
struct Record {
    uint32_t tag;
    uint32_t length;
    size_t offset; // of the header
};

// The records of a record list, in order (stops at the first header that does not fit).
inline std::vector<Record> recordsOf(const uint8_t* data, size_t size)
{
    std::vector<Record> records;
    size_t position = 0;
    // position stays at or below size, so the unsigned subtraction cannot wrap. With 20 bytes and
    // a first record of 4 payload bytes, position moves to 12 and the remaining 8 bytes are just
    // enough for one more header.
    while (size - position >= 8) {
        Record r{0, 0, position};
        std::memcpy(&r.tag, data + position, 4);
        std::memcpy(&r.length, data + position + 4, 4);
        // The length is compared with what is left instead of being added to position, so an
        // enormous corrupt length ends the walk rather than overflowing the test.
        if (r.length > size - position - 8)
            break;
        records.push_back(r);
        position += 8 + r.length;
    }
    return records;
}

inline std::vector<uint32_t> tagsOf(const Bytes& bytes)
{
    std::vector<uint32_t> tags;
    for (const Record& r : recordsOf(bytes.data(), bytes.size()))
        tags.push_back(r.tag);
    return tags;
}

inline bool hasTag(const Bytes& bytes, uint32_t tag)
{
    for (uint32_t t : tagsOf(bytes))
        if (t == tag)
            return true;
    return false;
}

// The payload of the first record with this tag.
inline Bytes payloadOf(const Bytes& bytes, uint32_t tag)
{
    // An absent tag and a record with no payload both give an empty result; hasTag tells the two
    // apart.
    for (const Record& r : recordsOf(bytes.data(), bytes.size()))
        if (r.tag == tag)
            return Bytes(bytes.begin() + long(r.offset + 8),
                         bytes.begin() + long(r.offset + 8 + r.length));
    return {};
}

// The record list cut before the first record with this tag.
inline Bytes cutBefore(const Bytes& bytes, uint32_t tag)
{
    for (const Record& r : recordsOf(bytes.data(), bytes.size()))
        if (r.tag == tag)
            return Bytes(bytes.begin(), bytes.begin() + long(r.offset));
    return bytes;
}

// The record list without its records of this tag.
inline Bytes withoutTag(const Bytes& bytes, uint32_t tag)
{
    // Rebuilt from complete records, so unlike in cutBefore an unreadable tail is dropped even
    // when the tag does not occur.
    Bytes out;
    for (const Record& r : recordsOf(bytes.data(), bytes.size()))
        if (r.tag != tag)
            out.insert(out.end(), bytes.begin() + long(r.offset),
                       bytes.begin() + long(r.offset + 8 + r.length));
    return out;
}

inline Pose3d poseAt(double angle, double x, double y, double z)
{
    // A turn by angle about z, with the rotation stored column by column: the first column m[0..2]
    // is (cos, sin, 0). Entries not set here keep their identity values, and m[9..11] hold the
    // translation.
    Pose3d pose = Pose3d::identity();
    pose.m[0] = std::cos(angle);
    pose.m[1] = std::sin(angle);
    pose.m[3] = -std::sin(angle);
    pose.m[4] = std::cos(angle);
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// A set of count keypoints on a 640 × 480 image, each with its own descriptor and depth.
inline KeypointSet keypointSet(int count, uint32_t seed)
{
    KeypointSet set;
    // A small linear congruential generator on wrapping 32-bit arithmetic; the multiplication
    // spreads neighbouring seeds such as 100 and 101 far apart.
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state;
    };
    // The five lists grow together, so one index names the same keypoint in all of them. A count
    // of zero gives an empty set.
    for (int i = 0; i < count; ++i) {
        bv::KeyPoint k(float(next() % 640), float(next() % 480), 7.0f, float(i % 360), 0.5f);
        k.octave = i % 4;
        set.keypoints.push_back(k);
        bv::slam::Descriptor d;
        for (auto& byte : d)
            byte = uint8_t(next() >> 24);
        set.descriptors.push_back(d);
        // Keypoints 0, 3, 6 and so on have a NaN depth; the others get 1.01, 1.02, 1.04 and so on,
        // so both kinds occur once count is 2 or more.
        set.depths.push_back(i % 3 == 0 ? bv::slam::kNaN : 1.0 + i * 0.01);
        set.secondaryKeypoints.push_back(bv::KeyPoint(k.x - 5, k.y, 7.0f, 0.0f, 0.4f));
        set.secondaryDescriptors.push_back(d);
    }
    return set;
}

inline bv::slam::PointFeature pointFeature(const FrameId& id, int64_t slot)
{
    bv::slam::PointFeature p;
    p.ref.frame = id;
    p.ref.camera = FeatureRef::kFrameCamera;
    p.ref.detection = int32_t(slot);
    p.ref.slot = slot;
    p.flag = 1;
    p.descriptor.fill(uint8_t(slot));
    p.values = {0.0, 0.6, 0.8};
    p.valueA = 0.5;
    p.valueB = 9.0;
    p.projectedCount = int32_t(slot) + 4;
    p.trackedCount = 2;
    p.assignPosition({double(slot), 1.0, 3.0});
    return p;
}

inline bv::slam::LineFeature lineFeature(const FrameId& id, int64_t slot)
{
    FeatureRef ref;
    ref.frame = id;
    ref.camera = FeatureRef::kFrameCamera;
    ref.detection = int32_t(slot);
    ref.slot = slot;
    bv::slam::LineDescriptor descriptor;
    descriptor.fill(uint8_t(40 + slot));
    bv::slam::LineFeature l(2, ref, {0.0, 0.0, 2.0}, {1.0, double(slot), 2.5}, &descriptor);
    l.assignSegmentParameters(0.25, 1.5);
    l.valueA = 3;
    l.extentRefined = true;
    return l;
}

inline std::vector<bv::LineSegment2D> segments(int count)
{
    std::vector<bv::LineSegment2D> list;
    for (int i = 0; i < count; ++i) {
        list.emplace_back(bv::LineSegment2D::Point{float(i), 2.0f},
                          bv::LineSegment2D::Point{float(i) + 30, 40.0f});
        // Even entries carry side data and odd ones do not, so three segments cover both cases.
        // Their fill bytes, 1 and 3, are non-zero and differ between entries.
        if (i % 2 == 0) {
            list.back().sideData = std::make_unique<bv::SegmentSideProfile>();
            std::memset(list.back().sideData.get(), i + 1, sizeof(bv::SegmentSideProfile));
        }
    }
    return list;
}

inline KV::Intrinsics intrinsics(float f)
{
    KV::Intrinsics k;
    k.width = 640;
    k.height = 480;
    k.fx = f;
    k.fy = f;
    k.cx = 320;
    k.cy = 240;
    k.k1 = 0.01f;
    k.k2 = 0.0f;
    k.p1 = 0.0f;
    k.p2 = 0.0f;
    k.k3 = 0.0f;
    return k;
}

// A keyframe of one camera with keypoints (and, when asked, their index), lines and features.
inline std::shared_ptr<Frame> singleCameraFrame(const FrameId& id, int keypoints, bool index)
{
    auto frame = std::make_shared<Frame>();
    frame->id = id;
    frame->cameraKind = 2;
    frame->keyframeStatus = 2;
    frame->primaryIntrinsics = intrinsics(500);
    frame->secondaryIntrinsics = intrinsics(501);
    frame->primaryMetadata.intrinsics = frame->primaryIntrinsics;
    frame->auxRecord.values[0] = 6.0f;
    frame->auxRecord.index = 1;
    frame->secondaryExtrinsics = {0.06f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    frame->setPose(poseAt(0.3, 1.0, 2.0, 3.0));
    frame->linearVelocity = {0.1, 0.2, 0.3};
    frame->angularVelocity = {0.01, 0.02, 0.03};
    frame->imuBiases.gyroBias = {1e-3, 2e-3, 3e-3};
    frame->imuBiases.accelBias = {0.1, 0.0, -0.1};
    frame->imuBiases.gravity = {0.0, 0.0, -9.81};
    frame->gravityDirection = {0.0, 0.0, -1.0};
    frame->detectedKeypoints = keypointSet(keypoints, uint32_t(id.w1));
    frame->griddedKeypoints = keypointSet(keypoints / 2, uint32_t(id.w1) + 7);
    // The index and the grid below are built from the detected keypoints, so these must be filled
    // first.
    if (index)
        frame->detectedKeypoints.buildDescriptorIndex(12, 20, 2, false);
    frame->featureGrid.build(19, 19, {0, 0}, {640, 480}, frame->detectedKeypoints.keypoints);
    frame->lineSegments = segments(3);
    frame->lineSegmentDepths = {{1.0, 2.0}, {bv::slam::kNaN, 3.0}, {4.0, 5.0}};
    for (int64_t s = 0; s < 4; ++s)
        frame->pointFeatures.push_back(pointFeature(id, s));
    // The counts are separate fields, set by hand to the number of features pushed; change both
    // together.
    frame->pointFeatureCount = 4;
    for (int64_t s = 0; s < 2; ++s)
        frame->lineFeatures.push_back(lineFeature(id, s));
    frame->lineFeatureCount = 2;
    // Powers of 1.2, one for each octave 0 to 3 that keypointSet assigns.
    frame->levelScales = {1.0, 1.2, 1.44, 1.728};
    frame->inputMotion.timestamp = 12.5;
    frame->inputMotion.pose = poseAt(0.31, 1.1, 2.0, 3.0);
    frame->inputMotion.linearVelocity = {0.1, 0.2, 0.3};
    frame->inputMotion.angularVelocity = {0.0, 0.0, 0.01};
    frame->stateFlagA = true;
    frame->windowFactorCount = 17;
    return frame;
}

inline FrameImageData cameraRecord(const FrameId& id, int index, int keypoints)
{
    FrameImageData camera;
    camera.frameId = id;
    camera.cameraKind = 1;
    camera.cameraRole = index == 0 ? FrameImageData::kReferenceRole : FrameImageData::kDefaultRole;
    camera.cameraIndex = index;
    camera.primaryIntrinsics = intrinsics(400.0f + index);
    camera.bodyFromCamera = poseAt(0.5 * index, 0.1 * index, 0.0, 0.0);
    camera.cameraPose = poseAt(0.2, 0.0, 0.0, 1.0 + index);
    camera.inverseCameraPose = camera.cameraPose.inversed();
    camera.gravityDirection = {0.0, -1.0, 0.0};
    camera.linearVelocity = {0.0, 0.0, 0.5};
    // The seeds depend on the index alone, so the same camera of two frames has the same keypoints
    // if the counts agree.
    camera.detectedKeypoints = keypointSet(keypoints, uint32_t(100 + index));
    camera.griddedKeypoints = keypointSet(keypoints / 3, uint32_t(200 + index));
    camera.featureGrid.build(32, 24, {0, 0}, {640, 480}, camera.detectedKeypoints.keypoints);
    camera.lineSegments = segments(index + 1);
    camera.lineSegmentDepths.resize(size_t(index + 1));
    return camera;
}

// A keyframe of a rig of `cameras` cameras.
inline std::shared_ptr<Frame> multiCameraFrame(const FrameId& id, int cameras)
{
    // Zero keypoints leave the frame's own sets empty before the cameras are added, while its
    // lines and features are those of a single-camera frame.
    auto frame = singleCameraFrame(id, 0, false);
    frame->cameraKind = 3;
    for (int i = 0; i < cameras; ++i)
        frame->cameras.push_back(cameraRecord(id, i, 40 + 10 * i));
    frame->adoptCameraRecords();
    return frame;
}

} // namespace slamtest
