#include "features/lsh/LshBucketTable.h"

#include "base/Exception.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace bv {

namespace {

constexpr uint64_t kBitsPerByte = 8;
constexpr uint64_t kBitsPerWord = 64;
constexpr uint64_t kBytesPerWord = 8;
constexpr uint64_t kLargestDraw = 0xFFFFFFFFull; // 2^32 - 1, the generator's largest output
// The bitset is also used when the keys fill at least 10/96 of the key space.
constexpr uint64_t kBitsetFillNumerator = 96;
constexpr uint64_t kBitsetFillDenominator = 10;

// A draw from 0..i by rejection: the generator's output is kept when it lies in a whole number
// of (i + 1)-sized runs below 2^32 - 1 (or when those runs cover it exactly).
uint64_t drawUpTo(uint64_t i, std::mt19937& generator)
{
    const uint64_t range = i + 1;
    for (;;) {
        const uint64_t r = generator();
        if (r / range < kLargestDraw / range || kLargestDraw % range == i)
            return r % range;
    }
}

} // namespace

LshBucketTable::LshBucketTable(uint32_t featureSize, uint32_t keySize, bool useBitset,
                               std::mt19937& generator)
{
    if (keySize < kMinKeySize || keySize > kMaxKeySize)
        throwBareException();
    m_keySize = keySize;
    m_useBitset = useBitset;
    m_featureSize = featureSize;
    m_storageMode = StorageMode::MapOnly;
    m_mask.assign(size_t(std::ceil(float(featureSize) * 0.125f)), 0);

    std::vector<uint64_t> positions(uint64_t(featureSize) * kBitsPerByte);
    std::iota(positions.begin(), positions.end(), uint64_t(0));
    for (uint64_t i = 1; i < positions.size(); ++i) {
        const uint64_t j = drawUpTo(i, generator);
        if (j != i)
            std::swap(positions[i], positions[j]);
    }
    // A descriptor narrower than the key gives all its bits.
    const size_t chosen = std::min<size_t>(keySize, positions.size());
    for (size_t k = 0; k < chosen; ++k)
        m_mask[positions[k] / kBitsPerWord] |= uint64_t(1) << (positions[k] % kBitsPerWord);
}

uint64_t LshBucketTable::descriptorWord(const uint8_t* descriptor, size_t word) const
{
    const size_t begin = word * kBytesPerWord;
    uint64_t value = 0;
    if (begin + kBytesPerWord <= m_featureSize)
        std::memcpy(&value, descriptor + begin, kBytesPerWord);
    else if (begin < m_featureSize)
        std::memcpy(&value, descriptor + begin, m_featureSize - begin);
    return value;
}

uint32_t LshBucketTable::keyOf(const uint8_t* descriptor) const
{
    uint32_t key = 0;
    uint32_t keyBit = 0;
    for (size_t w = 0; w < m_mask.size(); ++w) {
        uint64_t bits = m_mask[w];
        if (bits == 0)
            continue;
        const uint64_t d = descriptorWord(descriptor, w);
        while (bits != 0) {
            const int b = __builtin_ctzll(bits);
            key |= uint32_t((d >> b) & 1u) << keyBit;
            ++keyBit;
            bits &= bits - 1;
        }
    }
    return key;
}

void LshBucketTable::add(const DescriptorMatrix& dataset)
{
    for (uint64_t r = 0; r < dataset.rows; ++r) {
        const uint32_t key = keyOf(dataset.row(r));
        const uint32_t row = uint32_t(r);
        switch (m_storageMode) {
        case StorageMode::Array:
            m_bucketArray[key].push_back(row);
            break;
        case StorageMode::BitsetAndMap:
            m_keyBitset[key / kBitsPerWord] |= uint64_t(1) << (key % kBitsPerWord);
            m_bucketMap[key].push_back(row);
            break;
        case StorageMode::MapOnly:
            m_bucketMap[key].push_back(row);
            break;
        }
    }
    chooseStorage();
}

void LshBucketTable::chooseStorage()
{
    if (m_storageMode == StorageMode::Array)
        return;
    const uint64_t keys = m_bucketMap.size();
    const uint64_t keySpace = uint64_t(1) << m_keySize;
    if (keys > keySpace / 2) {
        m_storageMode = StorageMode::Array;
        m_bucketArray.resize(keySpace);
        for (auto& entry : m_bucketMap)
            m_bucketArray[entry.first] = std::move(entry.second);
        m_bucketMap.clear();
        return;
    }
    const uint64_t filled = std::max<uint64_t>(keys, m_bucketArray.size());
    if (filled * kBitsetFillNumerator / kBitsetFillDenominator >= keySpace ||
        (m_useBitset && m_keySize <= kMaxKeySize)) {
        m_storageMode = StorageMode::BitsetAndMap;
        m_keyBitset.assign(keySpace / kBitsPerWord + 1, 0);
        for (const auto& entry : m_bucketMap)
            m_keyBitset[entry.first / kBitsPerWord] |= uint64_t(1) << (entry.first % kBitsPerWord);
        return;
    }
    m_storageMode = StorageMode::MapOnly;
    std::fill(m_keyBitset.begin(), m_keyBitset.end(), 0);
}

const LshBucketTable::Bucket* LshBucketTable::bucket(uint32_t key) const
{
    switch (m_storageMode) {
    case StorageMode::Array:
        return key < m_bucketArray.size() ? &m_bucketArray[key] : nullptr;
    case StorageMode::BitsetAndMap:
        if (key / kBitsPerWord >= m_keyBitset.size() ||
            !((m_keyBitset[key / kBitsPerWord] >> (key % kBitsPerWord)) & 1u))
            return nullptr;
        [[fallthrough]];
    case StorageMode::MapOnly: {
        const auto it = m_bucketMap.find(key);
        return it == m_bucketMap.end() ? nullptr : &it->second;
    }
    }
    return nullptr;
}

size_t LshBucketTable::keyCount() const
{
    if (m_storageMode != StorageMode::Array)
        return m_bucketMap.size();
    return size_t(std::count_if(m_bucketArray.begin(), m_bucketArray.end(),
                                [](const Bucket& b) { return !b.empty(); }));
}

size_t LshBucketTable::usedMemory() const
{
    size_t bytes = m_mask.size() * sizeof(uint64_t) + m_keyBitset.size() * sizeof(uint64_t) +
                   m_bucketArray.size() * sizeof(Bucket);
    for (const Bucket& b : m_bucketArray)
        bytes += b.capacity() * sizeof(uint32_t);
    for (const auto& entry : m_bucketMap)
        bytes += sizeof(entry) + entry.second.capacity() * sizeof(uint32_t);
    return bytes;
}

bool LshBucketTable::sameContentAs(const LshBucketTable& other) const
{
    return m_keySize == other.m_keySize && m_storageMode == other.m_storageMode &&
           m_mask == other.m_mask && m_bucketArray == other.m_bucketArray &&
           m_bucketMap == other.m_bucketMap && m_keyBitset == other.m_keyBitset;
}

} // namespace bv
