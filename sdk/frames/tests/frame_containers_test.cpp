// The frame containers and XR records: layouts against their plain twins, defaults, sharing and
// ownership.

#include "frames/color/ColorFrameThat.h"

#include <KV/FrameContainers.h>
#include <KV/PlainApi.h>
#include <KV/PontraEngineInternalState.h>
#include <KV/XRRecords.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

// Record and twin are each held to a literal number rather than to each other, so a change made to
// both sides alike still fails, and the failing line tells which side moved.
TEST(FrameRecords, PlainTwinsHaveTheRecordsLayouts)
{
    struct Layout {
        const char* name;
        size_t size, twinSize, expected;
    };
    const Layout layouts[] = {
        {"XRPose", sizeof(KV::XRPose), sizeof(KV_XRPose), 160},
        {"XRTrackingStatus", sizeof(KV::XRTrackingStatus), sizeof(KV_XRTrackingStatus), 8},
        {"XRSessionSettings", sizeof(KV::XRSessionSettings), sizeof(KV_XRSessionSettings), 80},
        {"OpenVRTrackingStatus", sizeof(KV::OpenVRTrackingStatus), sizeof(KV_XROpenVRTrackingStatus), 352},
        {"PerformanceMetrics", sizeof(KV::PerformanceMetrics), sizeof(KV_XRPerformanceMetrics), 72},
        {"Intrinsics", sizeof(KV::Intrinsics), sizeof(KV_Intrinsics), 44},
        {"Matrix4", sizeof(KV::Matrix4), sizeof(KV_Matrix4), 64},
        {"Vector4", sizeof(KV::Vector4), sizeof(KV_Vector4f), 16},
        {"Vector3", sizeof(KV::Vector3<float>), sizeof(KV_Vector3f), 12},
        {"Vector2", sizeof(KV::Vector2<float>), sizeof(KV_Vector2f), 8},
    };
    for (const Layout& l : layouts) {
        EXPECT_EQ(l.size, l.expected) << l.name;
        EXPECT_EQ(l.twinSize, l.expected) << l.name;
    }
    struct Offset {
        const char* name;
        size_t record, twin, expected;
    };
    // Sizes alone would miss two fields of equal size changing places. The numbers chain:
    // XRPose.matrix starts at 48 and takes 64 bytes, so values starts at 112; Intrinsics.k3 at 40
    // plus 4 bytes gives the size of 44.
    const Offset offsets[] = {
        {"XRPose.status", offsetof(KV::XRPose, status), offsetof(KV_XRPose, status), 4},
        {"XRPose.time", offsetof(KV::XRPose, time), offsetof(KV_XRPose, time), 8},
        {"XRPose.matrix", offsetof(KV::XRPose, matrix), offsetof(KV_XRPose, matrix), 48},
        {"XRPose.values", offsetof(KV::XRPose, values), offsetof(KV_XRPose, values), 112},
        {"XRTrackingStatus.status", offsetof(KV::XRTrackingStatus, status), offsetof(KV_XRTrackingStatus, status), 4},
        {"XRSessionSettings.options", offsetof(KV::XRSessionSettings, options), offsetof(KV_XRSessionSettings, options), 4},
        {"XRSessionSettings.matrix", offsetof(KV::XRSessionSettings, matrix), offsetof(KV_XRSessionSettings, matrix), 16},
        {"OpenVRTrackingStatus.flags", offsetof(KV::OpenVRTrackingStatus, flags), offsetof(KV_XROpenVRTrackingStatus, flags), 256},
        {"OpenVRTrackingStatus.matrix", offsetof(KV::OpenVRTrackingStatus, matrix), offsetof(KV_XROpenVRTrackingStatus, matrix), 272},
        {"OpenVRTrackingStatus.status", offsetof(KV::OpenVRTrackingStatus, status), offsetof(KV_XROpenVRTrackingStatus, status), 336},
        {"Intrinsics.k3", offsetof(KV::Intrinsics, k3), offsetof(KV_Intrinsics, k3), 40},
    };
    for (const Offset& o : offsets) {
        EXPECT_EQ(o.record, o.expected) << o.name;
        EXPECT_EQ(o.twin, o.expected) << o.name;
    }
}

// A pose record travels byte for byte, so its padding is zero, whatever the memory held before:
// the bytes between flags and status, and those between times and the aligned matrix.
TEST(FrameRecords, APoseRecordHasZeroPadding)
{
    // Placement new needs storage aligned for the type, which a plain byte array does not promise.
    // The 0xAB fill makes a byte that construction leaves unwritten show up as nonzero.
    alignas(KV::XRPose) unsigned char storage[sizeof(KV::XRPose)];
    std::memset(storage, 0xAB, sizeof(storage));
    const KV::XRPose* pose = new (storage) KV::XRPose();
    // Each gap runs from the end of one field to the start of the next, taken from the type
    // itself; by the offsets tested above, the first ends at byte 4 and the second at byte 48.
    const struct {
        size_t from, to;
    } gaps[] = {{offsetof(KV::XRPose, flags) + sizeof(pose->flags), offsetof(KV::XRPose, status)},
                {offsetof(KV::XRPose, times) + sizeof(pose->times), offsetof(KV::XRPose, matrix)}};
    for (const auto& gap : gaps) {
        // An empty gap would let the loop below pass without checking a single byte, so a layout
        // that no longer has this padding stops the test here.
        ASSERT_LT(gap.from, gap.to);
        for (size_t i = gap.from; i < gap.to; ++i)
            EXPECT_EQ(storage[i], 0) << "padding byte " << i;
    }
    EXPECT_FALSE(pose->isValid());
    EXPECT_TRUE(pose->matrix.hasNan());
    EXPECT_TRUE(std::isnan(pose->values[11]));
    // An object made by placement new is not destroyed with its storage, so the destructor is
    // called by hand; delete would be wrong, as the bytes are a local array.
    pose->~XRPose();
}

TEST(FrameRecords, DefaultsAndPoseValidity)
{
    KV::XRPose pose;
    EXPECT_FALSE(pose.isValid());
    EXPECT_TRUE(pose.matrix.hasNan());
    // Zero counts as a set time, so validity cannot be tested as "time > 0". The matrix is still
    // NaN at this point and the pose is valid all the same.
    pose.time = 0;
    EXPECT_TRUE(pose.isValid()); // whatever the other fields hold
    KV_XRPose plain = KV_XRPose_init();
    EXPECT_FALSE(KV_XRPose_isValid(&plain));
    EXPECT_TRUE(std::isnan(plain.values[11]));
    plain.time = 12.5;
    EXPECT_TRUE(KV_XRPose_isValid(&plain));

    const KV_XRSessionSettings settings = KV_XRSessionSettings_init();
    EXPECT_EQ(settings.trackingMode, 0);
    EXPECT_EQ(settings.options, 0);
    KV::Matrix4 identity = KV::Matrix4::identity();
    // The settings matrix defaults to identity, unlike the NaN matrix of a pose. Comparing 64
    // bytes covers all 16 floats bit for bit.
    EXPECT_EQ(std::memcmp(settings.matrix, identity.m, 64), 0);
    const KV_XROpenVRTrackingStatus openvr = KV_XROpenVRTrackingStatus_init();
    // The unset status differs by record: -1 here, but 0 in the tracking status below.
    EXPECT_EQ(openvr.status, -1);
    // The last element of the last matrix, so a fill that stops short is noticed. Four matrices of
    // 64 bytes end at 256, where flags begins.
    EXPECT_TRUE(std::isnan(openvr.matrices[3][15]));
    EXPECT_EQ(openvr.flags[4], 0);
    const KV_XRTrackingStatus tracking = KV_XRTrackingStatus_init();
    EXPECT_EQ(tracking.status, 0);
    const KV_XRPerformanceMetrics metrics = KV_XRPerformanceMetrics_init();
    const unsigned char zeros[72] = {};
    EXPECT_EQ(std::memcmp(&metrics, zeros, 72), 0);
}

TEST(FrameRecords, ContainersShareFramesAndMovePredictions)
{
    KV::ColorFrameContainer a;
    EXPECT_TRUE(a.matrix.hasNan());
    // Set before copying, because a default matrix is NaN: b having no NaN then proves that the
    // matrix was copied along with the frame.
    a.matrix = KV::Matrix4::identity();
    KV::ColorFrameContainer b = a;
    EXPECT_EQ(b.colorFrame.that()->payload, a.colorFrame.that()->payload);
    EXPECT_FALSE(b.matrix.hasNan());
    KV::ColorFrameContainer c;
    c = std::move(b);
    EXPECT_EQ(c.colorFrame.that()->payload, a.colorFrame.that()->payload);

    KV::PredictionContainer predictions;
    predictions.predictions.resize(3);
    EXPECT_TRUE(std::isnan(predictions.predictions[0].stateTime));
    KV::PredictionContainer copy = predictions;
    EXPECT_EQ(copy.predictions.size(), 3u);
    KV::PredictionContainer moved;
    moved = std::move(copy);
    EXPECT_EQ(moved.predictions.size(), 3u);
    // The source must be empty after a move, by assignment here and by construction below. That is
    // stricter than the "valid but unspecified" state the standard library generally promises for
    // moved-from objects.
    EXPECT_TRUE(copy.predictions.empty());
    KV::PredictionContainer constructed(std::move(moved));
    EXPECT_TRUE(moved.predictions.empty());
    EXPECT_EQ(constructed.predictions.size(), 3u);
    // The alias makes the next line a move of the object onto itself without the literal form that
    // compilers may warn about. An assignment that emptied its source without regard to this case
    // would lose the three predictions.
    KV::PredictionContainer& self = constructed;
    constructed = std::move(self);
    EXPECT_EQ(constructed.predictions.size(), 3u);
}

TEST(FrameRecords, MeshContainerBuffersHaveOneOwner)
{
    KV::MeshSharedMemoryContainer owner;
    // The flag marks the one container responsible for the buffers. Counts and arrays must agree:
    // 2 vertices of 3 floats make 6 values.
    owner.ownsData = true;
    owner.numVertices = 2;
    owner.vertices = new float[6]{1, 2, 3, 4, 5, 6};
    owner.numIndices = 3;
    owner.indices = new uint32_t[3]{0, 1, 1};
    {
        // Copy assignment and copy construction are separate paths; both must share the pointers
        // yet leave the flag false, or the buffers would be freed more than once.
        KV::MeshSharedMemoryContainer copy;
        copy = owner;
        EXPECT_EQ(copy.vertices, owner.vertices);
        EXPECT_FALSE(copy.ownsData);
        EXPECT_TRUE(owner.ownsData);
        KV::MeshSharedMemoryContainer constructed(owner);
        EXPECT_FALSE(constructed.ownsData);
    } // the copies free nothing
    // Read after both copies are destroyed: had one of them freed the buffer, this would touch
    // released memory.
    EXPECT_EQ(owner.vertices[5], 6.f);
    // A move hands over the flag together with the pointers, and the source's vertex pointer
    // becomes null.
    KV::MeshSharedMemoryContainer taken(std::move(owner));
    EXPECT_TRUE(taken.ownsData);
    EXPECT_FALSE(owner.ownsData);
    EXPECT_EQ(owner.vertices, nullptr);
    EXPECT_EQ(taken.indices[2], 1);
    // Copying clears the flag in the destination, so without care for this case the sole owner
    // would give up its own buffers.
    taken = taken; // assignment to itself keeps the buffers
    EXPECT_TRUE(taken.ownsData);
    taken.clear();
    EXPECT_EQ(taken.numVertices, 0);
    EXPECT_EQ(taken.vertices, nullptr);
}

} // namespace

namespace {

TEST(FrameRecords, EngineRecordsHaveTheirLayoutsAndUnsetDefaults)
{
    // A const object without an initialiser compiles only if the type's default construction sets
    // its members, so the declaration is itself part of the check.
    const KV::TrackerPrediction prediction;
    EXPECT_FALSE(prediction.isValid);
    EXPECT_TRUE(prediction.pose.hasNan());
    EXPECT_TRUE(std::isnan(prediction.motionVector4[2]));
    EXPECT_TRUE(std::isnan(prediction.stateTime));
    EXPECT_TRUE(std::isnan(prediction.timeSinceReference3));

    const KV::PerformanceMetrics metrics;
    const unsigned char zeros[72] = {};
    EXPECT_EQ(std::memcmp(&metrics, zeros, 72), 0);

    KV::PontraEngineInternalState state;
    EXPECT_TRUE(std::isnan(state.sampleTime()));
    EXPECT_TRUE(std::isnan(state.worldFromColor()[11]));
    EXPECT_TRUE(std::isnan(state.referenceImuFromCamera()[0]));
    EXPECT_EQ(state.trackingStrategy(), -1);
    // Integers have no NaN, so -1 marks an unset id or strategy.
    EXPECT_EQ(state.kltReferenceIds()[1], -1);
    EXPECT_TRUE(std::isnan(state.coreStatusValue2()));
    EXPECT_TRUE(std::isnan(state.deltaPoseWithLH()[0]));

    // Fields sit at their places in the 1,232 bytes, and copies copy them all.
    state.sampleTime() = 12.5;
    // This value sits at byte 1124, which is not a multiple of 8, so a double reference to it
    // would be misaligned. It is set by value, and the test reads it back with memcpy.
    state.setCoreStatusValue2(-3.0);
    state.deltaPoseWithLH()[11] = 7.0;
    double value = 0;
    std::memcpy(&value, state.data() + 1096, 8);
    EXPECT_EQ(value, 12.5);
    std::memcpy(&value, state.data() + 1124, 8);
    EXPECT_EQ(value, -3.0);
    // Element 11 of the delta pose fills the last 8 bytes of the record: 1224 + 8 = 1232.
    std::memcpy(&value, state.data() + 1224, 8);
    EXPECT_EQ(value, 7.0);
    KV::PontraEngineInternalState copy = state;
    EXPECT_NE(copy.data(), state.data());
    // Bytes are compared because unset fields are NaN, and NaN never equals itself.
    EXPECT_EQ(std::memcmp(copy.data(), state.data(), KV::PontraEngineInternalState::kRecordBytes), 0);
    KV::PontraEngineInternalState assigned;
    assigned = copy;
    // Changing the source after the assignment shows that the two records do not share storage.
    copy.sampleTime() = 1.0;
    EXPECT_EQ(assigned.sampleTime(), 12.5);
}

} // namespace
