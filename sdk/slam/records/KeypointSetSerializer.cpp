/*
 * Writes a keypoint set as a run of tagged records and reads it back in the same fixed order.
 * Reading is sequential: one TaggedRecordReader moves through the list, and the first failed step
 * stops the rest. Both descriptor lists carry the same tag, so their place in the order alone
 * tells them apart. For a descriptor index just the parameters are stored, and reading rebuilds it
 * after a parameter check and a memory budget have both agreed.
 */
#include "slam/records/KeypointSetSerializer.h"

#include "base/serialization/SerializerHelper.h"
#include "features/lsh/LshParameterLimits.h"
#include "slam/records/RebuiltMemoryBudget.h"
#include "slam/records/RecordReading.h"

namespace bv {
namespace slam {

namespace {

// These numbers are the stored format, so renumbering one makes existing records unreadable. The
// two raw tags are accepted on reading but not written.
enum KeypointSetTag : uint32_t {
    kRawKeypointsTag = 0,
    kDescriptorsTag = 1,
    kDepthsTag = 2,
    kRawSecondaryKeypointsTag = 3,
    kIndexPresentTag = 5,
    kIndexParametersTag = 6,
    kIndexBitsetTag = 7,
    kKeypointsTag = 8,
    kSecondaryKeypointsTag = 9,
};

struct IndexParameters {
    int32_t tableNumber;
    int32_t keySize;
    int32_t multiProbeLevel;
};
// The struct is handed to writeValue and readValue whole, so its memory layout is the record's
// payload. Its 12 bytes also go into kIndexRecordsSize: 12 plus two flag bytes is 14, and the
// other 24 of the 38 are three record headers.
static_assert(sizeof(IndexParameters) == 12, "three int32 index parameters");

// The key bitsets an index of these (allowed) parameters keeps whatever its data: one bit per
// key of every table. Without the bitset flag only what the descriptors fill is kept.
uint64_t indexBitsetBytes(const IndexParameters& parameters, bool useBitset)
{
    if (!useBitset)
        return 0;
    // The shift needs a key size below 64, so call this after storedIndexAllowed has accepted the
    // parameters. The extra 8 bytes per table also cover key sizes under 3, where the division
    // gives 0. For 12 tables of 20-bit keys: 12 * (131072 + 8) = 1572960 bytes.
    return uint64_t(parameters.tableNumber) * ((uint64_t(1) << parameters.keySize) / 8 + 8);
}

// Keypoints from the nested vector record, or else from the raw array record.
bool readKeypoints(TaggedRecordReader& in, uint32_t nestedTag, uint32_t rawTag,
                   std::vector<KeyPoint>& keypoints)
{
    if (in.nextTagIs(nestedTag)) {
        KeyPointVectorSerializer serializer;
        if (!records::readNested(in, nestedTag, serializer, true))
            return false;
        keypoints = serializer.takeValue();
        return true;
    }
    // When neither tag comes next, this required read is what fails, so a missing list is an error
    // and not an empty list.
    return records::readWholeElements(in, rawTag, keypoints, true);
}

uint64_t keypointVectorSize(const std::vector<KeyPoint>& keypoints)
{
    // An empty list still costs the outer header and the count record.
    uint64_t size = kRecordHeaderSize + detail::kCountRecordSize;
    for (const KeyPoint& keypoint : keypoints) {
        KeyPointSerializer serializer(keypoint);
        size += kRecordHeaderSize + serializer.serializedSize();
    }
    return size;
}

} // namespace

bool KeypointSetSerializer::storedIndexAllowed(int32_t tableNumber, int32_t keySize,
                                               int32_t multiProbeLevel)
{
    if (!LshParameterLimits::allows(tableNumber, keySize, multiProbeLevel))
        return false;
    // Widening to 64 bits before the shift keeps the product from overflowing int32. 12 tables of
    // 20-bit keys give 12582912, under the cap of 16777216; 17 such tables would give 17825792 and
    // be refused.
    return (uint64_t(tableNumber) << keySize) <= kMaxStoredIndexKeys &&
           multiProbeLevel <= keySize;
}

uint64_t KeypointSetSerializer::serializedSize() const
{
    const KeypointSet& set = m_value;
    // The three headers belong to the two descriptor arrays and the depths, which serialize writes
    // even when they are empty.
    return keypointVectorSize(set.keypoints) + keypointVectorSize(set.secondaryKeypoints) +
           3 * kRecordHeaderSize +
           (set.descriptors.size() + set.secondaryDescriptors.size()) * sizeof(Descriptor) +
           set.depths.size() * sizeof(double) + (set.descriptorIndex ? kIndexRecordsSize : 0);
}

uint64_t KeypointSetSerializer::serialize(SerializationBuffer& buffer) const
{
    const KeypointSet& set = m_value;
    const uint64_t start = buffer.position();
    SerializerHelper<int> out(buffer);
    out.reserveMore(serializedSize());
    {
        KeyPointVectorSerializer keypoints;
        keypoints.setValue(set.keypoints);
        out.writeObject(kKeypointsTag, keypoints);
    }
    out.writeArray(kDescriptorsTag, set.descriptors.data(), set.descriptors.size());
    out.writeArray(kDepthsTag, set.depths.data(), set.depths.size());
    {
        KeyPointVectorSerializer keypoints;
        keypoints.setValue(set.secondaryKeypoints);
        out.writeObject(kSecondaryKeypointsTag, keypoints);
    }
    out.writeArray(kDescriptorsTag, set.secondaryDescriptors.data(),
                   set.secondaryDescriptors.size());
    if (const auto& index = set.descriptorIndex) {
        const uint8_t present = 1;
        const IndexParameters parameters{int32_t(index->tableNumber()), int32_t(index->keySize()),
                                         int32_t(index->multiProbeLevel())};
        const uint8_t bitset = index->useBitset() ? 1 : 0;
        out.writeValue(kIndexPresentTag, present);
        out.writeValue(kIndexParametersTag, parameters);
        out.writeValue(kIndexBitsetTag, bitset);
    }
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t KeypointSetSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    KeypointSet& set = m_value;
    set.clear();
    TaggedRecordReader in(source, offset);
    const bool ok =
        readKeypoints(in, kKeypointsTag, kRawKeypointsTag, set.keypoints) &&
        records::readWholeElements(in, kDescriptorsTag, set.descriptors, true) &&
        records::readWholeElements(in, kDepthsTag, set.depths, true) &&
        readKeypoints(in, kSecondaryKeypointsTag, kRawSecondaryKeypointsTag,
                      set.secondaryKeypoints) &&
        records::readWholeElements(in, kDescriptorsTag, set.secondaryDescriptors, true);
    // A failed read and a set without an index both leave here; ok is not passed on, so the result
    // rests on the reader's own state.
    if (!ok || !in.nextTagIs(kIndexPresentTag))
        return records::consumed(in, offset);

    // The presence byte is skipped unread: the tag alone announces an index.
    in.skipRecord();
    IndexParameters parameters{};
    // Stays 1 when the optional bitset record is absent, so such a set gets an index with bitsets.
    uint8_t bitset = 1;
    if (!records::readValue(in, kIndexParametersTag, parameters, true))
        return 0;
    records::readValue(in, kIndexBitsetTag, bitset, false);
    // The order matters: the parameters are checked before indexBitsetBytes shifts by the key
    // size, and the budget is charged before the build allocates.
    if (in.failed() ||
        !storedIndexAllowed(parameters.tableNumber, parameters.keySize,
                            parameters.multiProbeLevel) ||
        !RebuiltMemoryBudget::take(indexBitsetBytes(parameters, bitset != 0)) ||
        !set.buildDescriptorIndex(parameters.tableNumber, parameters.keySize,
                                  parameters.multiProbeLevel, bitset != 0))
        return 0;
    return records::consumed(in, offset);
}

} // namespace slam
} // namespace bv
