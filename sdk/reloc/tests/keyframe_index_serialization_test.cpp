// The keyframe index's saved form: the records of an empty index byte for byte, what a loaded
// index holds and answers, the older and partial forms it still reads, and damaged input.

#include "reloc/keyframes/KeyframeIndex.h"

#include "base/Paths.h"
#include "base/serialization/FileBuffer.h"
#include "frames/images/CameraImage.h"
#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace {

using bv::KeyframeIndex;
using Bytes = std::vector<uint8_t>;

// One tagged record, held without its length: append works the length out from the payload when
// the form is written. A test can therefore resize a payload and still get a form whose framing
// reads cleanly, with just the contents in disagreement.
struct Record {
    uint32_t tag;
    Bytes payload;
};

// Copies the value as it lies in memory, so T must be trivially copyable and its size sets the
// width written. Callers spell the type out for that reason: uint32_t(0) gives 4 bytes and
// uint64_t(0) gives 8.
template <typename T>
Bytes bytesOf(const T& value)
{
    Bytes out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// Writes the tag in 4 bytes, the payload's length in 4 and then the payload. The length leaves out
// the 8 header bytes, so a record holding a 64-bit count takes 16 bytes with 8 written as its
// length.
void append(Bytes& out, uint32_t tag, const Bytes& payload)
{
    const Bytes header = bytesOf(tag);
    out.insert(out.end(), header.begin(), header.end());
    const Bytes length = bytesOf(uint32_t(payload.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), payload.begin(), payload.end());
}

// The inverse of split: a well-made form that is split and joined again gives the same bytes.
Bytes join(const std::vector<Record>& records)
{
    Bytes out;
    for (const Record& r : records)
        append(out, r.tag, r.payload);
    return out;
}

// The top-level records of a saved form (the form is well made).
std::vector<Record> split(const Bytes& bytes)
{
    std::vector<Record> records;
    size_t at = 0;
    // Goes on while a whole header is left. The length is taken at its word, so this suits the
    // forms the tests have just saved, not damaged ones.
    while (at + 8 <= bytes.size()) {
        uint32_t tag = 0, length = 0;
        std::memcpy(&tag, bytes.data() + at, 4);
        std::memcpy(&length, bytes.data() + at + 4, 4);
        records.push_back({tag, Bytes(bytes.begin() + long(at + 8), bytes.begin() + long(at + 8 + length))});
        // Steps over the header and the payload, leaving nested records unopened inside it: a
        // 12-byte payload at offset 0 puts the next record at 20.
        at += 8 + length;
    }
    return records;
}

// Returns the first record with the tag, or null if there is none. The pointer leads into the
// vector, so inserting or erasing records makes it stale.
Record* find(std::vector<Record>& records, uint32_t tag)
{
    for (Record& r : records)
        if (r.tag == tag)
            return &r;
    return nullptr;
}

// Removes every record with the tag and does nothing when there is none; the order of the others
// is kept, which matters because the loader is strict about order.
void erase(std::vector<Record>& records, uint32_t tag)
{
    records.erase(std::remove_if(records.begin(), records.end(), [&](const Record& r) { return r.tag == tag; }),
                  records.end());
}

// A keyframe record as saved: the pose records, then firstRow and endRow as int64.
Bytes keyframeRecord(const Pose3f& pose, int64_t first, int64_t end)
{
    // The last three floats of the pose go first under tag 0 and the first nine follow under tag
    // 1: 8 + 12 + 8 + 36 = 64 bytes.
    Bytes poseBytes;
    append(poseBytes, 0, Bytes(reinterpret_cast<const uint8_t*>(pose.m + 9), reinterpret_cast<const uint8_t*>(pose.m + 12)));
    append(poseBytes, 1, Bytes(reinterpret_cast<const uint8_t*>(pose.m), reinterpret_cast<const uint8_t*>(pose.m + 9)));
    // The pose's 64 bytes get a header of their own, and each row number takes 16 with its header:
    // 72 + 16 + 16 = 104 bytes for a keyframe.
    Bytes out;
    append(out, 0, poseBytes);
    append(out, 1, bytesOf(first));
    append(out, 2, bytesOf(end));
    return out;
}

// A map of one keyframe under a key of type K.
template <typename K>
Bytes oneKeyframeMap(K key, const Pose3f& pose, int64_t first, int64_t end)
{
    // The key is a record inside a record, and its width follows K: int32_t makes the older map
    // and int64_t the present one.
    Bytes keyRecord;
    append(keyRecord, 0, bytesOf(key));
    Bytes out;
    // The 64-bit entry count leads the map; the key under tag 1 and its keyframe under tag 2
    // follow.
    append(out, 0, bytesOf(uint64_t(1)));
    append(out, 1, keyRecord);
    append(out, 2, keyframeRecord(pose, first, end));
    return out;
}

Bytes save(const KeyframeIndex& index) { return kvtest::serializedBytes(index); }

// Returns the number of bytes read, which is the whole size for a good form and 0 for a refused
// one. The view is laid over the caller's bytes, so they must live until the call returns.
uint64_t load(KeyframeIndex& index, const Bytes& bytes)
{
    const ByteBuffer view = ByteBuffer::view(bytes.data(), bytes.size());
    return index.deserialize(view, 0);
}

// Three keyframes of random descriptors in front of the camera.
struct Keyframes {
    // Row i of points[k] belongs to bytes 32 × i to 32 × i + 31 of descriptors[k], so the two must
    // grow together.
    std::vector<std::vector<std::array<float, 3>>> points;
    std::vector<Bytes> descriptors;

    Keyframes()
    {
        // A fixed seed makes every Keyframes object the same. The braces below evaluate their
        // values from left to right, so the draws also fall in a set order.
        std::mt19937 random(11);
        std::uniform_real_distribution<float> lateral(-0.5f, 0.5f), depth(1.0f, 2.0f);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int k = 0; k < 3; ++k) {
            points.emplace_back();
            descriptors.emplace_back();
            // The keyframes get 40, 50 and 60 points, 150 in all; the differing sizes make a
            // mix-up of their row ranges visible.
            for (int i = 0; i < 40 + 10 * k; ++i) {
                points.back().push_back({lateral(random), lateral(random), depth(random)});
                for (int b = 0; b < 32; ++b)
                    descriptors.back().push_back(uint8_t(byte(random)));
            }
        }
    }
    bv::DescriptorMatrix matrix(size_t k) const { return {descriptors[k].data(), points[k].size(), 32}; }
};

// Stores the keyframes under keys 1000, 2000 and 3000, each 0.1 further along x, so a query's
// answer tells which one it matched. A failed assertion leaves this helper but does not end the
// calling test.
void fill(KeyframeIndex& index, const Keyframes& keyframes)
{
    for (size_t k = 0; k < keyframes.points.size(); ++k)
        ASSERT_TRUE(index.insertKeyframeFeatures(int64_t(1000 * (k + 1)), Pose3f::fromTranslation(0.1f * float(k), 0, 0),
                                                 keyframes.points[k], keyframes.matrix(k), nullptr,
                                                 k + 1 == keyframes.points.size()));
}

KeyframeIndex::IndexSettings craftedSettings()
{
    KeyframeIndex::IndexSettings s;
    s.lshKeySize = 8;
    return s;
}

// Carries metadata and no pixels: the features are handed to the query ready made, so there is no
// image to extract them from.
CameraImage camera()
{
    CameraImage image;
    image.metadata.intrinsics = KV::Intrinsics(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0);
    image.metadata.cameraKind = 0;
    image.metadata.instantExposure = 1;
    image.metadata.timestamp = 5.0;
    return image;
}

// The query of keyframe k seen from where it was stored.
KeyframeIndex::QueryReport queryKeyframe(KeyframeIndex& index, const Keyframes& keyframes, size_t k)
{
    // The stored points serve as the live camera's points, so the camera sits exactly at keyframe
    // k's pose.
    KeyframeIndex::QueryFeatures q;
    const KV::Intrinsics in = camera().metadata.intrinsics;
    for (const auto& p : keyframes.points[k]) {
        q.points.push_back(p);
        // Pinhole projection, so that pixels and points agree: (0.2, -0.1, 1.5) lands at 525 × 0.2
        // / 1.5 + 320 = 390 and 525 × -0.1 / 1.5 + 240 = 205.
        q.pixels.push_back({in.fx * p[0] / p[2] + in.cx, in.fy * p[1] / p[2] + in.cy});
    }
    q.descriptors = keyframes.matrix(k);
    return index.relocalizeFeatures(camera(), q, nullptr);
}

TEST(KeyframeIndexForm, AnEmptyIndexIsTheListedRecords)
{
    KeyframeIndex index{KeyframeIndex::IndexSettings(), KeyframeIndex::RelocalizationSettings()};
    // A separate pool with the limits an index has by default supplies the bytes for tag 8, so
    // this test need not spell out the pool's own layout.
    bv::EuclideanFramePool pool;
    pool.setCellSizes(0.2f, 0.2f);
    pool.setLimits(200, 1);
    Bytes emptyMap, emptyVector;
    append(emptyMap, 0, bytesOf(uint64_t(0)));
    append(emptyVector, 0, bytesOf(uint64_t(0)));
    // The order is part of the form and is not numeric: 9 comes second, and 12 comes before 11.
    // The empty point and descriptor records, 3 and 7, are still written with length 0.
    const Bytes expected = join({{0, bytesOf(uint32_t(1))},
                                 {9, bytesOf(90.0f)},
                                 {2, bytesOf(uint32_t(0))},
                                 {3, {}},
                                 {4, bytesOf(uint64_t(0))},
                                 {5, bytesOf(uint64_t(0))},
                                 {6, bytesOf(uint64_t(0))},
                                 {7, {}},
                                 {8, kvtest::serializedBytes(pool)},
                                 {12, emptyMap},
                                 {11, emptyVector}});
    EXPECT_EQ(save(index), expected);
}

TEST(KeyframeIndexForm, ALoadedIndexHoldsAndAnswersWhatWasSaved)
{
    const Keyframes keyframes;
    KeyframeIndex saved(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    fill(saved, keyframes);
    const Bytes bytes = save(saved);
    const std::vector<Record> records = split(bytes);
    // Positions are not tags: records[3] happens to have tag 3, but records[9] is the keyframe
    // map, tag 12, and records[10] the row keys, tag 11.
    ASSERT_EQ(records.size(), 11u);
    // Three floats a point: 12 × 150 = 1800 bytes.
    EXPECT_EQ(records[3].payload.size(), 12 * saved.pointCount());
    // The count record takes 16 bytes. Each entry takes 136: 24 for the key (8 + 8 + 8) and 112
    // for the keyframe (8 + 104), so three keyframes make 424.
    EXPECT_EQ(records[9].payload.size(), 16 + 136 * 3u);
    // After the 16-byte count each row takes 24 bytes, as much as a 64-bit key takes in the map:
    // 16 + 24 × 150 = 3616.
    EXPECT_EQ(records[10].payload.size(), 16 + 24 * saved.pointCount());

    // Through a file, as a scene's relocaliser file.
    const std::string path = std::string(MARAVEL_TEST_TMP_DIR) + "/keyframe_index_relocalizer.dat";
    {
        // The scope ends the buffer's life before the file is read back, and the explicit close
        // lets the test check that closing worked.
        bv::FileBuffer file(path);
        ASSERT_TRUE(file.isOpen());
        ASSERT_EQ(saved.serialize(file), bytes.size());
        ASSERT_TRUE(file.close());
    }
    const std::string fileBytes = bv::readWholeFile(path);
    ASSERT_EQ(Bytes(fileBytes.begin(), fileBytes.end()), bytes);

    KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    // Compared with the full size and not just with 0, so bytes left unread at the end would show.
    ASSERT_EQ(load(loaded, bytes), bytes.size());
    EXPECT_EQ(loaded.worldPoints(), saved.worldPoints());
    EXPECT_EQ(loaded.rowKeys(), saved.rowKeys());
    EXPECT_TRUE(loaded.hasLshIndex());
    EXPECT_EQ(loaded.keyframePool().poses().size(), saved.keyframePool().poses().size());
    for (const int64_t key : {1000, 2000, 3000}) {
        KeyframeIndex::KeyframeRecord a, b;
        ASSERT_TRUE(saved.keyframe(key, a));
        ASSERT_TRUE(loaded.keyframe(key, b));
        EXPECT_EQ(a.firstRow, b.firstRow);
        EXPECT_EQ(a.endRow, b.endRow);
        // Bit for bit, which holds because these poses have identity rotations; a skewed rotation
        // would be changed by saving.
        EXPECT_EQ(std::memcmp(a.pose.m, b.pose.m, sizeof(a.pose.m)), 0);
    }
    for (size_t k = 0; k < 3; ++k) {
        const auto before = queryKeyframe(saved, keyframes, k);
        const auto after = queryKeyframe(loaded, keyframes, k);
        ASSERT_TRUE(after.result.isValid());
        EXPECT_EQ(after.result.key, before.result.key);
        EXPECT_EQ(after.inlierCount3d, before.inlierCount3d);
        // The 12 floats of the pose, 48 bytes, must match exactly: the loaded index has to answer
        // with the very same result and not just a close one.
        EXPECT_EQ(std::memcmp(after.result.cameraPose.m, before.result.cameraPose.m, 48), 0);
    }
    // Saved again, the same records (the keyframe map's entry order carries no meaning).
    const std::vector<Record> again = split(save(loaded));
    ASSERT_EQ(again.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(again[i].tag, records[i].tag);
        if (records[i].tag == 12)
            EXPECT_EQ(again[i].payload.size(), records[i].payload.size());
        else
            EXPECT_EQ(again[i].payload, records[i].payload) << records[i].tag;
    }
}

TEST(KeyframeIndexForm, OlderAndPartialFormsLoadAsTheyAre)
{
    const Keyframes keyframes;
    KeyframeIndex source(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    fill(source, keyframes);
    const std::vector<Record> full = split(save(source));
    const size_t rows = source.pointCount();

    {
        SCOPED_TRACE("records from tag 2: the angle offset becomes 0");
        std::vector<Record> r = full;
        // Drops tags 0 and 9. The angle offset then reads as 0 and not as the 90 a new index
        // starts with, so loading overwrites the setting even when its record is absent.
        r.erase(r.begin(), r.begin() + 2);
        KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        EXPECT_EQ(load(loaded, join(r)), join(r).size());
        EXPECT_EQ(loaded.indexSettings().extractorGravityAngleOffset, 0.0f);
        EXPECT_EQ(loaded.pointCount(), rows);
    }
    {
        SCOPED_TRACE("a tag-1 record after tag 0 is skipped");
        std::vector<Record> r = full;
        // Its 5 bytes fit none of the values saved here, so the loader has to step over it by
        // length; the 90 from tag 9 still arriving shows that it landed on the next record.
        r.insert(r.begin() + 1, Record{1, Bytes(5, 0xAB)});
        KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        EXPECT_EQ(load(loaded, join(r)), join(r).size());
        EXPECT_EQ(loaded.indexSettings().extractorGravityAngleOffset, 90.0f);
    }
    {
        SCOPED_TRACE("a legacy 32-bit map loads under 64-bit keys, negatives kept, rows -1 kept");
        std::vector<Record> r = full;
        erase(r, 12);
        // Takes the place of tag 12, just before the row keys. The key -5 and the row -1 show that
        // the 32-bit values are widened with their sign and not as large positive numbers.
        r.insert(r.end() - 1, Record{10, oneKeyframeMap<int32_t>(-5, Pose3f::identity(), -1, 7)});
        KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        EXPECT_EQ(load(loaded, join(r)), join(r).size());
        KeyframeIndex::KeyframeRecord record;
        ASSERT_TRUE(loaded.keyframe(-5, record));
        EXPECT_EQ(record.firstRow, -1);
        EXPECT_EQ(record.endRow, 7);
        EXPECT_EQ(loaded.keyframeCount(), 1u);
        // Written back with 64-bit keys and the row sign-extended.
        std::vector<Record> again = split(save(loaded));
        // The whole payload is compared, so the key's new width and the -1 row are both checked in
        // the written bytes.
        EXPECT_EQ(find(again, 12)->payload, oneKeyframeMap<int64_t>(-5, Pose3f::identity(), -1, 7));
        EXPECT_EQ(find(again, 10), nullptr);
    }
    {
        SCOPED_TRACE("a 64-bit map after the legacy one replaces it");
        std::vector<Record> r = full;
        // Placed before the last two records, so the older map comes first and the 64-bit one
        // second.
        r.insert(r.end() - 2, Record{10, oneKeyframeMap<int32_t>(-5, Pose3f::identity(), 0, 1)});
        KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        EXPECT_EQ(load(loaded, join(r)), join(r).size());
        KeyframeIndex::KeyframeRecord record;
        EXPECT_FALSE(loaded.keyframe(-5, record));
        // Three and not four: the second map replaces the first instead of being merged with it.
        EXPECT_EQ(loaded.keyframeCount(), 3u);
    }
    {
        SCOPED_TRACE("without the pool: points and rows, no LSH index, 0");
        std::vector<Record> r = full;
        erase(r, 8);
        KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        // A return of 0 does not mean an untouched index: the points read before the gap stay in
        // it. Callers must go by the return value, and queries by the LSH index, which is not
        // built.
        EXPECT_EQ(load(loaded, join(r)), 0u);
        EXPECT_EQ(loaded.pointCount(), rows);
        EXPECT_FALSE(loaded.hasLshIndex());
    }
    {
        SCOPED_TRACE("another tag between the keyframes and the row keys: the form is not whole");
        std::vector<Record> r = full;
        // Goes between tags 12 and 11, which have to follow one another directly; an unknown
        // record is not skipped here as tag 1 is after tag 0.
        r.insert(r.end() - 1, Record{13, Bytes(4, 0)});
        KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        EXPECT_EQ(load(loaded, join(r)), 0u);
        EXPECT_FALSE(loaded.hasLshIndex());
    }
}

// A form cut at any record boundary reads record by record, but is not a whole index: every
// load refuses it (as the scene-folder check does), not only a scene folder's, and the index
// answers no query from it.
TEST(KeyframeIndexForm, AFormCutAtARecordBoundaryIsRefused)
{
    const Keyframes keyframes;
    KeyframeIndex source(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    fill(source, keyframes);
    const std::vector<Record> full = split(save(source));
    // Runs from 1 to 10 of the 11 records, so the last round lacks nothing but the row keys and is
    // still refused.
    for (size_t kept = 1; kept < full.size(); ++kept) {
        SCOPED_TRACE(std::to_string(kept) + " records");
        KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        EXPECT_EQ(load(loaded, join(std::vector<Record>(full.begin(), full.begin() + long(kept)))), 0u);
        EXPECT_FALSE(loaded.hasLshIndex());
        EXPECT_FALSE(queryKeyframe(loaded, keyframes, 0).result.isValid());
    }
    // Through the relocaliser file a scene folder holds, read by the loader of every caller.
    const std::string path = std::string(MARAVEL_TEST_TMP_DIR) + "/keyframe_index_cut_relocalizer.dat";
    // Leaves out the keyframe map and the row keys, while each record that remains is complete.
    const Bytes cut = join(std::vector<Record>(full.begin(), full.end() - 2));
    {
        // The scope closes the stream, so the bytes are in the file before the loader opens it.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(cut.data()), std::streamsize(cut.size()));
        ASSERT_TRUE(file.good());
    }
    KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    EXPECT_FALSE(loaded.loadFromFile(path));
    EXPECT_EQ(loaded.keyframeCount(), 0u);
}

TEST(KeyframeIndexForm, ASkewedRotationIsWrittenAsItsNearest)
{
    const Keyframes keyframes;
    KeyframeIndex index(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    // Column 1 becomes (0.05, 1.02, 0), with a squared length of 0.0025 + 1.0404 = 1.0429, so the
    // matrix is no longer a rotation.
    Pose3f skewed = Pose3f::identity();
    skewed.r(0, 1) = 0.05f;
    skewed.r(1, 1) = 1.02f;
    ASSERT_TRUE(index.insertKeyframeFeatures(3, skewed, keyframes.points[0], keyframes.matrix(0), nullptr, true));
    KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    const Bytes bytes = save(index);
    ASSERT_EQ(load(loaded, bytes), bytes.size());
    KeyframeIndex::KeyframeRecord record;
    ASSERT_TRUE(loaded.keyframe(3, record));
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            // Dot products of the loaded columns: 1 for a column with itself and 0 for two
            // different ones, as in any rotation. The skewed input would miss the 1e-5 tolerance
            // by far.
            float dot = 0;
            for (int r = 0; r < 3; ++r)
                dot += record.pose.r(r, a) * record.pose.r(r, b);
            EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-5f);
        }
    EXPECT_GT(record.pose.r(0, 1), 0.0f); // the nearest rotation, not the identity
}

TEST(KeyframeIndexForm, RecordsThatDisagreeWithTheirLengthsAreRefused)
{
    const Keyframes keyframes;
    KeyframeIndex source(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    fill(source, keyframes);
    const std::vector<Record> full = split(save(source));
    // Each change touches one record's contents or removes one record. join writes matching
    // lengths again, so the refusal has to come from comparing the records with each other.
    struct Case {
        const char* what;
        std::function<void(std::vector<Record>&)> change;
    };
    // Tag 4 holds the descriptor rows, 5 the columns, 6 the stride and 7 the bytes. A row count of
    // 2^62 times a stride of 32 is 2^67, which wraps to 0 in 64 bits, so a plain product would
    // pass for an empty matrix. Columns of 64 exceed the stride of 32, and a row of 2^40 does not
    // fit the record's int32_t.
    const Case cases[] = {
        {"one point more than the count", [](auto& r) { find(r, 3)->payload.resize(find(r, 3)->payload.size() + 12); }},
        {"a point short", [](auto& r) { find(r, 3)->payload.resize(find(r, 3)->payload.size() - 12); }},
        {"a descriptor byte short", [](auto& r) { find(r, 7)->payload.pop_back(); }},
        {"rows × stride overflows", [](auto& r) { find(r, 4)->payload = bytesOf(uint64_t(1) << 62); }},
        {"cols beyond the stride", [](auto& r) { find(r, 5)->payload = bytesOf(uint64_t(64)); }},
        {"the point count missing", [](auto& r) { erase(r, 2); }},
        {"a keyframe row beyond 32 bits",
         [](auto& r) { find(r, 12)->payload = oneKeyframeMap<int64_t>(1, Pose3f::identity(), 0, int64_t(1) << 40); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a new copy each time, so the changes don't add up from case to case.
        std::vector<Record> r = full;
        c.change(r);
        KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        EXPECT_EQ(load(loaded, join(r)), 0u);
        EXPECT_FALSE(loaded.hasLshIndex());
    }
}

TEST(KeyframeIndexForm, RowsOfAnotherWidthThanTheExtractorsAreRefused)
{
    // Every record consistent, but 64-byte rows: the extractor's 32-byte queries could never be
    // compared with them.
    const Keyframes keyframes;
    for (const uint64_t width : {uint64_t(16), uint64_t(64)}) {
        SCOPED_TRACE(width);
        Bytes rows;
        // Rows of the wanted width are cut from the first keyframe's 40 × 32 = 1280 bytes,
        // starting 32 apart. At width 64 neighbouring rows overlap, and the modulo brings row 39,
        // which starts at 1248, back round to byte 0.
        for (size_t i = 0; i < keyframes.points[0].size(); ++i)
            for (uint64_t b = 0; b < width; ++b)
                rows.push_back(keyframes.descriptors[0][(i * 32 + b) % keyframes.descriptors[0].size()]);
        KeyframeIndex source(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        // The insertion takes any width; it is the load that compares the width with the
        // extractor's, so the form below is consistent and still refused.
        ASSERT_TRUE(source.insertKeyframeFeatures(1, Pose3f::identity(), keyframes.points[0],
                                                  bv::DescriptorMatrix(rows.data(), keyframes.points[0].size(), width),
                                                  nullptr, true));
        const Bytes bytes = save(source);
        KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
        EXPECT_EQ(load(loaded, bytes), 0u);
        EXPECT_FALSE(loaded.hasLshIndex());
    }
    // The extractor's width loads.
    KeyframeIndex source(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    fill(source, keyframes);
    const Bytes bytes = save(source);
    KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    EXPECT_EQ(load(loaded, bytes), bytes.size());
}

TEST(KeyframeIndexForm, TruncatedChangedAndRandomBytesFailCleanly)
{
    const Keyframes keyframes;
    KeyframeIndex source(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    fill(source, keyframes);
    const Bytes valid = save(source);
    // One index takes all the damaged inputs in turn, so whatever a failed load leaves behind must
    // not upset the next one.
    KeyframeIndex loaded(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    size_t loads = 0;
    kvtest::fuzzReader(valid, [&](const ByteBuffer& bytes) {
        const uint64_t read = loaded.deserialize(bytes, 0);
        // A reader that claimed more than it was given would have run past the end of the input.
        EXPECT_LE(read, bytes.size());
        // A return of 0 is a refusal and ends the round. Anything else counts as loaded and must
        // stand a query, whose answer does not matter here.
        if (read > 0) {
            ++loads;
            // Whatever loaded answers a query within its rows.
            queryKeyframe(loaded, keyframes, 0);
        }
    }, 200, 50);
    // Loading the valid form still works afterwards.
    EXPECT_EQ(load(loaded, valid), valid.size());
    // Without at least one accepted input the query inside the callback would not have run, and
    // the test would have shown less than it seems to.
    EXPECT_GT(loads, 0u);
}

} // namespace

namespace {

// The scene-folder check's view of a saved form: the tags of the whole form, and of the older
// forms the loader reads, are a whole saved index; a form cut at any record boundary (whose
// records all read whole), one with a record after its last, and another object's records are not.
TEST(KeyframeIndexForm, OnlyTheTagsOfAWholeFormAreAWholeSavedForm)
{
    const Keyframes keyframes;
    KeyframeIndex source(craftedSettings(), KeyframeIndex::RelocalizationSettings());
    fill(source, keyframes);
    // Taken from a real save and not written out by hand, so the check is held against what the
    // writer produces.
    std::vector<uint32_t> tags;
    for (const Record& r : split(save(source)))
        tags.push_back(r.tag);
    EXPECT_TRUE(KeyframeIndex::isWholeSavedForm(tags));
    // Starts at 0, so the empty list is refused too, and stops one short of the whole form.
    for (size_t kept = 0; kept < tags.size(); ++kept)
        EXPECT_FALSE(KeyframeIndex::isWholeSavedForm(std::vector<uint32_t>(tags.begin(), tags.begin() + long(kept))))
            << kept << " records";
    std::vector<uint32_t> longer = tags;
    // Repeats the tag that ends the form: a known tag after the end is refused just as a missing
    // one is.
    longer.push_back(11);
    EXPECT_FALSE(KeyframeIndex::isWholeSavedForm(longer));
    // The oldest start, without tags 0 and 9, as in the loading test above.
    EXPECT_TRUE(KeyframeIndex::isWholeSavedForm({2, 3, 4, 5, 6, 7, 8, 12, 11}));
    // Tag 1 may stand between 0 and 9, and the older map, tag 10, may take the place of 12.
    EXPECT_TRUE(KeyframeIndex::isWholeSavedForm({0, 1, 9, 2, 3, 4, 5, 6, 7, 8, 10, 11}));
    EXPECT_TRUE(KeyframeIndex::isWholeSavedForm({2, 3, 4, 5, 6, 7, 8, 10, 12, 11})) << "a legacy map, then the new";
    // The same tags as the accepted form before it with the two maps swapped: the older map may
    // come before the new one but not after it.
    EXPECT_FALSE(KeyframeIndex::isWholeSavedForm({2, 3, 4, 5, 6, 7, 8, 12, 10, 11}));
    EXPECT_FALSE(KeyframeIndex::isWholeSavedForm({0, 1})) << "a saved tracker's records";
}

} // namespace
