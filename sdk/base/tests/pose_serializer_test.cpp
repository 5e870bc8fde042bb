// The pose record: its bytes, the rotation made orthonormal on writing, and what a failed read
// leaves.

#include "base/geometry/Pose3.h"
#include "base/serialization/PoseSerializer.h"

#include "serialization_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// A rotation about z by 0.3 rad with a slight drift in its first column, and a translation.
Pose3f driftedPose()
{
    Pose3f pose = Pose3f::fromTranslation(1.5f, -2.0f, 0.25f);
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    pose.r(0, 0) = c * 1.01f;
    pose.r(1, 0) = s * 1.01f;
    pose.r(0, 1) = -s;
    pose.r(1, 1) = c;
    return pose;
}

template <typename T>
T valueAt(const Bytes& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

} // namespace

TEST(PoseRecord, FloatPoseIsTranslationThenOrthonormalRotationIn64Bytes)
{
    const Pose3f pose = driftedPose();
    const Pose3fSerializer serializer(pose);
    uint64_t written = 0;
    const Bytes bytes = serializeToBytes(serializer, &written);
    ASSERT_EQ(written, 64u);
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(serializer.serializedSize(), 64u);

    EXPECT_EQ(valueAt<uint32_t>(bytes, 0), 0u);
    EXPECT_EQ(valueAt<uint32_t>(bytes, 4), 12u);
    EXPECT_EQ(valueAt<float>(bytes, 8), 1.5f);
    EXPECT_EQ(valueAt<float>(bytes, 12), -2.0f);
    EXPECT_EQ(valueAt<float>(bytes, 16), 0.25f);
    EXPECT_EQ(valueAt<uint32_t>(bytes, 20), 1u);
    EXPECT_EQ(valueAt<uint32_t>(bytes, 24), 36u);
    // The written rotation is the exact rotation by 0.3 rad, the drift removed.
    EXPECT_NEAR(valueAt<float>(bytes, 28), std::cos(0.3f), 1e-6);
    EXPECT_NEAR(valueAt<float>(bytes, 32), std::sin(0.3f), 1e-6);
    EXPECT_NEAR(valueAt<float>(bytes, 40), -std::sin(0.3f), 1e-6);
    EXPECT_NEAR(valueAt<float>(bytes, 60), 1.0f, 1e-6);
    // The held pose keeps its drift.
    EXPECT_EQ(serializer.value().r(0, 0), pose.r(0, 0));

    Pose3fSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), 64u);
    for (int i = 9; i < 12; ++i)
        EXPECT_EQ(reader.value().m[i], pose.m[i]);
    EXPECT_NEAR(reader.value().r(0, 0), std::cos(0.3f), 1e-6);
}

TEST(PoseRecord, DoublePoseWrites112Bytes)
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = 4.0;
    const Pose3dSerializer serializer(pose);
    const Bytes bytes = serializeToBytes(serializer);
    ASSERT_EQ(bytes.size(), 112u);
    EXPECT_EQ(serializer.serializedSize(), 112u);
    Pose3dSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), 112u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(reader.value().m[i], pose.m[i]) << i;
}

TEST(PoseRecord, FailedReadLeavesAZeroRotation)
{
    const Bytes bytes = serializeToBytes(Pose3fSerializer(driftedPose()));
    struct Case {
        const char* name;
        size_t keep;           // bytes of the valid record kept
        bool translationKept; // the translation record was read before the failure
    };
    const Case cases[] = {
        {"empty", 0, false},
        {"translation cut", 15, false},
        {"rotation missing", 20, true},
        {"rotation cut", 63, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pose3fSerializer reader(Pose3f::fromTranslation(9.0f, 9.0f, 9.0f));
        EXPECT_EQ(reader.deserialize(ByteBuffer::view(bytes.data(), c.keep), 0), 0u);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(reader.value().m[i], 0.0f) << i;
        EXPECT_EQ(reader.value().m[9], c.translationKept ? 1.5f : 0.0f);
    }

    // Records in the other order are missing records.
    Bytes swapped(bytes.begin() + 20, bytes.end());
    swapped.insert(swapped.end(), bytes.begin(), bytes.begin() + 20);
    Pose3fSerializer reader;
    EXPECT_EQ(reader.deserialize(viewOf(swapped), 0), 0u);
    EXPECT_EQ(reader.value().m[0], 0.0f);
}

TEST(PoseRecord, APoseReadBackWritesTheSameBytes)
{
    const Bytes first = serializeToBytes(Pose3fSerializer(driftedPose()));
    Pose3fSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(first), 0), 64u);
    EXPECT_EQ(serializeToBytes(Pose3fSerializer(reader.value())), first);

    // A rotation of rounded values is kept bit for bit.
    Pose3f rounded = Pose3f::identity();
    rounded.r(0, 0) = rounded.r(1, 1) = 0.6f;
    rounded.r(1, 0) = 0.8f;
    rounded.r(0, 1) = -0.8f;
    const Bytes bytes = serializeToBytes(Pose3fSerializer(rounded));
    EXPECT_EQ(valueAt<float>(bytes, 28), 0.6f);
    EXPECT_EQ(valueAt<float>(bytes, 32), 0.8f);
}

TEST(PoseRecord, EveryTruncationAndEveryShortOrMistaggedChunkReadsNothing)
{
    const Bytes bytes = serializeToBytes(Pose3fSerializer(driftedPose()));
    ASSERT_EQ(bytes.size(), 64u);
    // Each cut copied into a buffer of exactly its length, so that a read past the end shows
    // under the address sanitizer.
    for (size_t keep = 0; keep < bytes.size(); ++keep) {
        SCOPED_TRACE(keep);
        const Bytes cut(bytes.begin(), bytes.begin() + ptrdiff_t(keep));
        Pose3fSerializer reader;
        EXPECT_EQ(reader.deserialize(viewOf(cut), 0), 0u);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(reader.value().m[i], 0.0f) << i;
    }
    // Only the translation chunk: the translation, a zero rotation, 0.
    const Bytes translationOnly(bytes.begin(), bytes.begin() + 20);
    Pose3fSerializer partial;
    EXPECT_EQ(partial.deserialize(viewOf(translationOnly), 0), 0u);
    EXPECT_EQ(partial.value().m[9], 1.5f);
    EXPECT_EQ(partial.value().m[10], -2.0f);
    EXPECT_EQ(partial.value().m[11], 0.25f);

    struct Case {
        const char* name;
        size_t at;      // byte offset of the word changed
        uint32_t value; // its new value
        bool translationKept;
    };
    const Case cases[] = {
        {"first tag 1", 0, 1, false},
        {"translation length 8", 4, 8, false},
        {"second tag 0", 20, 0, true},
        {"rotation length 32", 24, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = bytes;
        std::memcpy(changed.data() + c.at, &c.value, sizeof(c.value));
        Pose3fSerializer reader;
        EXPECT_EQ(reader.deserialize(viewOf(changed), 0), 0u);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(reader.value().m[i], 0.0f) << i;
        EXPECT_EQ(reader.value().m[9], c.translationKept ? 1.5f : 0.0f);
        EXPECT_EQ(reader.value().m[11], c.translationKept ? 0.25f : 0.0f);
    }
}
