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
// The key hash: at least this many slots per key (a fill of at most one half).
constexpr size_t kHashSlotsPerKey = 2;
// The key filter in front of the hash: at least this many bits per key (for the default 20-bit
// keys of a few thousand rows, about 6 % of absent keys pass it).
constexpr size_t kFilterBitsPerKey = 16;
// Digit of the radix sort of the keys: 11 bits, two passes for the default 20-bit keys.
constexpr uint32_t kRadixBits = 11;
constexpr uint32_t kRadixBuckets = uint32_t(1) << kRadixBits;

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
    FillScratch scratch;
    add(dataset, scratch);
}

void LshBucketTable::add(const DescriptorMatrix& dataset, FillScratch& scratch)
{
    const size_t n = size_t(dataset.rows);
    std::vector<uint32_t>& keys = scratch.keys;
    keys.resize(n);
    for (size_t r = 0; r < n; ++r)
        keys[r] = keyOf(dataset.row(r));

    // Rows ordered by key with a stable radix sort (rows start ascending, so each key's run
    // lists its rows ascending).
    std::vector<uint32_t>& order = scratch.order;
    std::vector<uint32_t>& spare = scratch.spare;
    order.resize(n);
    spare.resize(n);
    std::iota(order.begin(), order.end(), uint32_t(0));
    std::vector<uint32_t>& counts = scratch.counts;
    counts.resize(kRadixBuckets);
    for (uint32_t shift = 0; shift < m_keySize; shift += kRadixBits) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const uint32_t r : order)
            ++counts[(keys[r] >> shift) & (kRadixBuckets - 1)];
        uint32_t sum = 0;
        for (uint32_t& c : counts) {
            const uint32_t here = c;
            c = sum;
            sum += here;
        }
        for (const uint32_t r : order)
            spare[counts[(keys[r] >> shift) & (kRadixBuckets - 1)]++] = r;
        order.swap(spare);
    }

    m_rows.assign(order.begin(), order.end());
    size_t distinct = 0;
    for (size_t i = 0; i < n; ++i)
        if (i == 0 || keys[m_rows[i]] != keys[m_rows[i - 1]])
            ++distinct;
    m_keys.clear();
    m_starts.clear();
    m_keys.reserve(distinct);
    m_starts.reserve(distinct + 1);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t key = keys[m_rows[i]];
        if (m_keys.empty() || m_keys.back() != key) {
            m_keys.push_back(key);
            m_starts.push_back(uint32_t(i));
        }
    }
    m_starts.push_back(uint32_t(n));
    m_storageMode = StorageMode::MapOnly;
    chooseStorage(m_keys.size());
}

void LshBucketTable::chooseStorage(size_t keys)
{
    const uint64_t keySpace = uint64_t(1) << m_keySize;
    m_keyOffsets.clear();
    m_hashSlots.clear();
    m_keyFilter.clear();
    m_keyBitset.clear();
    if (keys > keySpace / 2) {
        m_storageMode = StorageMode::Array;
        m_keyOffsets.resize(keySpace + 1);
        size_t next = 0;
        for (uint64_t k = 0; k <= keySpace; ++k) {
            while (next < keys && m_keys[next] < k)
                ++next;
            m_keyOffsets[k] = m_starts[next];
        }
        return;
    }
    if (keys * kBitsetFillNumerator / kBitsetFillDenominator >= keySpace ||
        (m_useBitset && m_keySize <= kMaxKeySize)) {
        m_storageMode = StorageMode::BitsetAndMap;
        m_keyBitset.assign(keySpace / kBitsPerWord + 1, 0);
        for (const uint32_t key : m_keys)
            m_keyBitset[key / kBitsPerWord] |= uint64_t(1) << (key % kBitsPerWord);
    } else {
        m_storageMode = StorageMode::MapOnly;
    }
    if (keys == 0)
        return;
    size_t slots = 2;
    while (slots < keys * kHashSlotsPerKey)
        slots *= 2;
    m_hashShift = 64 - __builtin_ctzll(slots);
    m_hashSlots.assign(slots, 0);
    for (size_t i = 0; i < keys; ++i)
        m_hashSlots[hashSlot(m_keys[i])] = uint32_t(i + 1);
    size_t filterBits = kBitsPerWord;
    while (filterBits < keys * kFilterBitsPerKey)
        filterBits *= 2;
    m_filterShift = 64 - __builtin_ctzll(filterBits);
    m_keyFilter.assign(filterBits / kBitsPerWord, 0);
    for (const uint32_t key : m_keys) {
        const uint64_t bit = (uint64_t(key) * kHashMultiplier) >> m_filterShift;
        m_keyFilter[bit / kBitsPerWord] |= uint64_t(1) << (bit % kBitsPerWord);
    }
}

size_t LshBucketTable::usedMemory() const
{
    return sizeof(uint64_t) * (m_mask.size() + m_keyBitset.size() + m_keyFilter.size()) +
           sizeof(uint32_t) * (m_rows.size() + m_keys.size() + m_starts.size() +
                               m_keyOffsets.size() + m_hashSlots.size());
}

bool LshBucketTable::sameContentAs(const LshBucketTable& other) const
{
    return m_keySize == other.m_keySize && m_storageMode == other.m_storageMode &&
           m_mask == other.m_mask && m_rows == other.m_rows && m_keys == other.m_keys &&
           m_starts == other.m_starts && m_keyBitset == other.m_keyBitset;
}

} // namespace bv
