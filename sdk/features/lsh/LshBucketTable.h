#pragma once

// One hash table of the LSH index: a random subset of keySize descriptor bits forms a key, and
// each key lists the dataset rows that have it (in ascending row order).

#include "features/lsh/DescriptorMatrix.h"

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace bv {

class LshBucketTable
{
public:
    // How buckets are found by key, chosen after filling: a plain array when more than half of
    // all 2^keySize keys occur; else a bitset of the keys in front of the map (an absent key costs
    // one bit test); else the map alone.
    enum class StorageMode : int32_t { Array = 0, BitsetAndMap = 1, MapOnly = 2 };
    using Bucket = std::vector<uint32_t>;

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

    // Files every row of dataset (featureSize bytes each) under its key, then chooses the storage.
    void add(const DescriptorMatrix& dataset);

    // The key of featureSize descriptor bytes: bit i is the descriptor bit at the i-th chosen
    // position in ascending position order (position p is bit p mod 8 of byte p / 8).
    uint32_t keyOf(const uint8_t* descriptor) const;
    // The rows filed under key, or null when there are none.
    const Bucket* bucket(uint32_t key) const;

    StorageMode storageMode() const { return m_storageMode; }
    uint32_t keySize() const { return m_keySize; }
    // Chosen bits as 64-bit words over the descriptor (bit p mod 64 of word p / 64).
    const std::vector<uint64_t>& mask() const { return m_mask; }
    // Distinct keys that hold rows.
    size_t keyCount() const;
    size_t usedMemory() const;

    // Same key bits, mode and buckets.
    bool sameContentAs(const LshBucketTable& other) const;

private:
    void chooseStorage();
    uint64_t descriptorWord(const uint8_t* descriptor, size_t word) const;

    std::vector<Bucket> m_bucketArray;
    std::unordered_map<uint32_t, Bucket> m_bucketMap;
    StorageMode m_storageMode = StorageMode::MapOnly;
    std::vector<uint64_t> m_keyBitset;
    uint32_t m_keySize = 0;
    bool m_useBitset = false;
    uint32_t m_featureSize = 0;
    std::vector<uint64_t> m_mask;
};

} // namespace bv
