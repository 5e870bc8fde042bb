#pragma once

// One hash table of the LSH index: a random subset of keySize descriptor bits forms a key, and
// each key lists the dataset rows that have it (in ascending row order). The buckets are runs of
// one array of row numbers sorted by key; a key finds its run through an offset array indexed by
// key (array storage) or through an open-addressing hash of the keys present (the map).

#include "features/lsh/DescriptorMatrix.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bv {

class LshBucketTable
{
public:
    // How buckets are found by key, chosen after filling: a plain array when more than half of
    // all 2^keySize keys occur; else a bitset of the keys in front of the map (an absent key costs
    // one bit test); else the map alone.
    enum class StorageMode : int32_t { Array = 0, BitsetAndMap = 1, MapOnly = 2 };
    // The rows of one key, ascending.
    struct Bucket {
        const uint32_t* rows = nullptr;
        size_t count = 0;
        const uint32_t* begin() const { return rows; }
        const uint32_t* end() const { return rows + count; }
        size_t size() const { return count; }
    };

    // Smallest and largest number of key bits.
    static constexpr uint32_t kMinKeySize = 1;
    static constexpr uint32_t kMaxKeySize = 32;

    // A table with no key bits and no buckets (answers nothing).
    LshBucketTable() = default;
    // Chooses the key's bits from the featureSize × 8 descriptor bits by a shuffle drawn from
    // generator (which the index shares between its tables). Throws bv::exception "Exception"
    // when keySize is outside 1..32.
    LshBucketTable(uint32_t featureSize, uint32_t keySize, bool useBitset,
                   std::mt19937& generator);

    // The working lists of a fill (row keys, the radix sort's two orders and its digit counts).
    // A caller that fills tables again and again keeps one, so that the fills reuse its room.
    struct FillScratch {
        std::vector<uint32_t> keys;
        std::vector<uint32_t> order;
        std::vector<uint32_t> spare;
        std::vector<uint32_t> counts;
    };

    // Files every row of dataset (featureSize bytes each) under its key, then chooses the storage.
    // A table is filled once; a second call replaces its buckets, reusing the room of the
    // previous ones (a refill over no more rows and keys than before allocates nothing when
    // the scratch is warm too).
    void add(const DescriptorMatrix& dataset);
    void add(const DescriptorMatrix& dataset, FillScratch& scratch);

    // The key of featureSize descriptor bytes: bit i is the descriptor bit at the i-th chosen
    // position in ascending position order (position p is bit p mod 8 of byte p / 8).
    uint32_t keyOf(const uint8_t* descriptor) const;
    // The rows filed under key; false when the key has no bucket (in array storage every key
    // has one, possibly empty).
    bool bucket(uint32_t key, Bucket& rows) const
    {
        switch (m_storageMode) {
        case StorageMode::Array:
            if (uint64_t(key) + 1 >= m_keyOffsets.size())
                return false;
            rows.rows = m_rows.data() + m_keyOffsets[key];
            rows.count = m_keyOffsets[key + 1] - m_keyOffsets[key];
            return true;
        case StorageMode::BitsetAndMap:
        case StorageMode::MapOnly: {
            if (m_hashSlots.empty() || !mayHoldKey(key))
                return false;
            if (m_storageMode == StorageMode::BitsetAndMap &&
                (key / 64 >= m_keyBitset.size() || !((m_keyBitset[key / 64] >> (key % 64)) & 1u)))
                return false;
            const uint32_t found = m_hashSlots[hashSlot(key)];
            if (found == 0)
                return false;
            rows.rows = m_rows.data() + m_starts[found - 1];
            rows.count = m_starts[found] - m_starts[found - 1];
            return true;
        }
        }
        return false;
    }

    StorageMode storageMode() const { return m_storageMode; }
    uint32_t keySize() const { return m_keySize; }
    // Chosen bits as 64-bit words over the descriptor (bit p mod 64 of word p / 64).
    const std::vector<uint64_t>& mask() const { return m_mask; }
    size_t usedMemory() const;

    // Same key bits, mode and buckets.
    bool sameContentAs(const LshBucketTable& other) const;

private:
    void chooseStorage(size_t keys);
    uint64_t descriptorWord(const uint8_t* descriptor, size_t word) const;
    // Slot of key in the hash, or of the empty slot where it would go.
    size_t hashSlot(uint32_t key) const
    {
        const size_t mask = m_hashSlots.size() - 1;
        size_t slot = size_t((uint64_t(key) * kHashMultiplier) >> m_hashShift);
        while (m_hashSlots[slot] != 0 && m_keys[m_hashSlots[slot] - 1] != key)
            slot = (slot + 1) & mask;
        return slot;
    }
    // False when no key of the map hashes to key's filter bit: most probes of a multi-probe
    // search ask for absent keys, and the filter, small enough to stay in the first-level cache,
    // turns them away with one well-predicted test instead of a probe of a random slot.
    bool mayHoldKey(uint32_t key) const
    {
        const uint64_t bit = (uint64_t(key) * kHashMultiplier) >> m_filterShift;
        return (m_keyFilter[bit / 64] >> (bit % 64)) & 1u;
    }
    // Fibonacci hashing of a key into the slot and filter bits.
    static constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;

    std::vector<uint32_t> m_rows;    // all rows, by key and then by row
    std::vector<uint32_t> m_keys;    // distinct keys, ascending
    std::vector<uint32_t> m_starts;  // run of m_keys[i]: m_starts[i] .. m_starts[i + 1]
    std::vector<uint32_t> m_keyOffsets; // array storage: run of key k is [k] .. [k + 1]
    std::vector<uint32_t> m_hashSlots;  // map storage: index into m_keys + 1, 0 = empty
    std::vector<uint64_t> m_keyFilter; // map storage: a bit per filter hash of the keys present
    int m_filterShift = 64;
    int m_hashShift = 64;
    StorageMode m_storageMode = StorageMode::MapOnly;
    std::vector<uint64_t> m_keyBitset;
    uint32_t m_keySize = 0;
    bool m_useBitset = false;
    uint32_t m_featureSize = 0;
    std::vector<uint64_t> m_mask;
};

} // namespace bv
