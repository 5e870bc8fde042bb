// The keyframe pool on its pose grid and its serialised form.

#include "frames/geometry/FramePool.h"

#include "base/geometry/Rotations.h"
#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

Pose3f at(float x, float y, float z, float yaw = 0)
{
    return Pose3f::fromRotationAndTranslation(rotationMatrixFromEulerAngles3f({0, 0, yaw}),
                                              {x, y, z});
}

TEST(FramePool, CellKeys)
{
    bv::FramePool pool;
    using Key = bv::FramePool::CellKey;
    struct Case {
        Pose3f pose;
        Key key;
    };
    const Case cases[] = {
        {at(0.049f, -0.049f, 0), Key{0, 0, 0, 0, 0, 0}},
        {at(0.05f, 0, 0), Key{1, 0, 0, 0, 0, 0}},
        {at(-0.11f, 0, 0.2f), Key{-2, 0, 4, 0, 0, 0}},
        {at(0, 0, 0, 0.8f), Key{0, 0, 0, 0, 0, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pool.cellKeyOfPose(c.pose), c.key);
    pool.setCellSizes(0.05f, 0);
    EXPECT_EQ(pool.cellKeyOfPose(at(0, 0, 0, 0.8f)), (Key{0, 0, 0, 0, 0, 0}));
}

TEST(FramePool, AcceptanceRules)
{
    bv::FramePool pool;
    EXPECT_TRUE(pool.acceptsPose(at(0, 0, 0)));
    pool.insertFrame(at(0.01f, 0, 0));
    // A full cell refuses even a pose that is far by rotation.
    EXPECT_FALSE(pool.acceptsPose(at(0.02f, 0, 0, 0.38f)));
    // Close in translation but rotated by more than a cell step, in another cell: accepted.
    EXPECT_TRUE(pool.acceptsPose(at(0.04f, 0, 0, 0.5f)));
    // Close in both: refused (different cell, within a step of the kept pose).
    EXPECT_FALSE(pool.acceptsPose(at(0.055f, 0, 0)));
    EXPECT_TRUE(pool.acceptsPose(at(0.2f, 0, 0)));

    bv::FramePool small;
    small.setLimits(2, 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(small.acceptsPose(at(float(i), 0, 0)));
        small.insertFrame(at(float(i), 0, 0));
    }
    EXPECT_FALSE(small.acceptsPose(at(10, 0, 0))); // holds more than its capacity
    small.clear();
    EXPECT_EQ(small.insertFrame(at(5, 0, 0)).m[9], 5);
    EXPECT_EQ(small.nextIndex(), 1);
    EXPECT_EQ(small.poses().begin()->first, 0);
}

// A cell takes the memory of the poses it holds, not of the most the per-cell limit allows (each
// cell of a pool of 10,000 a cell once reserved 10,000 entries); the cells list the same poses.
TEST(FramePool, CellsHoldWhatTheyKeepNotTheirLimit)
{
    constexpr int32_t kPerCell = 10000;
    bv::FramePool pool;
    pool.setLimits(100, kPerCell);
    pool.setCellSizes(1.0f, 0);
    for (const float x : {0.1f, 0.2f, 2.5f, 0.3f})
        pool.insertFrame(at(x, 0, 0));
    using Key = bv::FramePool::CellKey;
    const std::map<Key, std::vector<int32_t>> expected = {
        {Key{0, 0, 0, 0, 0, 0}, {0, 1, 3}},
        {Key{2, 0, 0, 0, 0, 0}, {2}},
    };
    EXPECT_EQ(pool.grid(), expected);
    for (const auto& cell : pool.grid())
        EXPECT_LT(cell.second.capacity(), size_t(16)) << cell.second.size() << " poses";
}

TEST(EuclideanFramePool, SerialisedForm)
{
    bv::EuclideanFramePool empty;
    EXPECT_EQ(kvtest::serializedBytes(empty).size(), 156u);
    EXPECT_EQ(empty.serializedSize(), 156u);

    bv::EuclideanFramePool pool;
    pool.setLimits(50, 50);
    pool.setCellSizes(0.1f, 0.2617994f);
    for (int i = 0; i < 5; ++i)
        pool.insertFrame(at(0.3f * i, 0.01f * i, 0, 0.4f * i));
    pool.insertFrame(at(0.0f, 0.0f, 0.01f));
    const std::vector<uint8_t> bytes = kvtest::serializedBytes(pool);
    ASSERT_EQ(bytes.size(), pool.serializedSize());

    bv::EuclideanFramePool back;
    ASSERT_EQ(back.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
    EXPECT_EQ(back.capacity(), 50);
    EXPECT_FLOAT_EQ(back.rotationCell(), 0.2617994f);
    EXPECT_EQ(back.nextIndex(), 6);
    EXPECT_EQ(back.grid(), pool.grid());
    ASSERT_EQ(back.poses().size(), 6u);
    EXPECT_EQ(std::memcmp(back.poses().at(3).m, pool.poses().at(3).m, 48), 0);
    EXPECT_EQ(std::memcmp(back.lastInsertedPose().m, pool.lastInsertedPose().m, 48), 0);

    // Without its last record (tag 13) the read fails and the pool is left empty.
    const std::vector<uint8_t> noTag13(bytes.begin(), bytes.end() - 72);
    EXPECT_EQ(back.deserialize(ByteBuffer::view(noTag13.data(), noTag13.size()), 0), 0u);
    EXPECT_TRUE(back.poses().empty());
    EXPECT_TRUE(back.grid().empty());
    EXPECT_EQ(back.nextIndex(), 0);

    kvtest::fuzzReader(bytes, [](const ByteBuffer& input) {
        bv::EuclideanFramePool p;
        const uint64_t used = p.deserialize(input, 0);
        EXPECT_LE(used, input.size());
        if (used == 0) {
            EXPECT_TRUE(p.poses().empty());
        }
    });
}

} // namespace

TEST(FramePool, ClonesAreIndependentCopiesOfTheirSource)
{
    bv::EuclideanFramePool source;
    source.setLimits(10, 2);
    source.setCellSizes(0.2f, 0.5f);
    source.insertFrame(at(0, 0, 0));
    source.insertFrame(at(1, 0, 0, 1.0f));
    std::unique_ptr<bv::EuclideanFramePool> copy(source.clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->capacity(), 10);
    EXPECT_EQ(copy->perCellLimit(), 2);
    EXPECT_EQ(copy->translationCell(), 0.2f);
    EXPECT_EQ(copy->rotationCell(), 0.5f);
    EXPECT_EQ(copy->nextIndex(), 2);
    EXPECT_EQ(copy->poses().size(), 2u);
    EXPECT_EQ(copy->grid(), source.grid());
    EXPECT_EQ(std::memcmp(&copy->lastInsertedPose(), &source.lastInsertedPose(), sizeof(Pose3f)), 0);
    // The same decisions, then adding to the clone leaves the source as it was.
    for (const Pose3f& pose : {at(0.05f, 0, 0), at(3, 0, 0), at(1, 0, 0, 1.0f)})
        EXPECT_EQ(copy->acceptsPose(pose), source.acceptsPose(pose));
    copy->insertFrame(at(3, 0, 0));
    copy->setLimits(1, 1);
    EXPECT_EQ(source.poses().size(), 2u);
    EXPECT_EQ(source.nextIndex(), 2);
    EXPECT_EQ(source.capacity(), 10);
    EXPECT_TRUE(source.acceptsPose(at(3, 0, 0)));

    // The base pool clones through the same virtual call.
    const bv::FramePool& asBase = source;
    std::unique_ptr<bv::FramePool> baseCopy(asBase.clone());
    EXPECT_NE(dynamic_cast<bv::EuclideanFramePool*>(baseCopy.get()), nullptr);
    bv::FramePool plain;
    plain.insertFrame(at(0, 0, 0));
    std::unique_ptr<bv::FramePool> plainCopy(plain.clone());
    EXPECT_EQ(plainCopy->poses().size(), 1u);
    EXPECT_EQ(dynamic_cast<bv::EuclideanFramePool*>(plainCopy.get()), nullptr);
}
