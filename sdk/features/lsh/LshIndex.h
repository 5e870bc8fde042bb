#pragma once

// Nearest neighbours of binary descriptors by multi-probe locality-sensitive hashing: each of
// tableNumber hash tables keys a descriptor by keySize of its bits, and a query visits its own
// bucket in every table and the buckets whose keys differ from it in up to multiProbeLevel bits.
// Candidates are ranked by the exact Hamming distance. Tables are drawn from a generator seeded
// 0, so every build over the same rows with the same parameters gives the same tables and
// answers. Used by the keyframe index, the keypoint sets of SLAM frames and the two-view matcher.
//
// An index is a value: copies and moves carry their own tables and dataset. It has no lock:
// searches on a built index may run concurrently, and a k-nearest search may split its query rows
// over a pool passed in; build and load must not overlap any other call.

#include "features/lsh/LshBucketTable.h"
#include "features/lsh/NearestNeighborIndex.h"

#include <vector>

namespace bv {

class ThreadPool;

class LshIndex final : public NearestNeighborIndex
{
public:
    // Defaults of absent parameters.
    static constexpr uint32_t kDefaultTableNumber = 12;
    static constexpr uint32_t kDefaultKeySize = 20;
    static constexpr uint32_t kDefaultMultiProbeLevel = 2;
    // Largest number of probe masks an index accepts (the defaults give 211): bounds what a set
    // of parameters or a file can make a query cost.
    static constexpr uint64_t kMaxProbeMasks = uint64_t(1) << 20;
    // Largest dataset in bytes, and largest number of rows (row numbers are int32_t).
    static constexpr uint64_t kMaxDatasetBytes = 0x7FFFFFFF;
    // Largest table count a saved index may declare.
    static constexpr uint32_t kMaxLoadedTables = 1024;

    // Copies the dataset (featureSize = dataset.cols bytes per row) and reads "table_number",
    // "key_size", "multi_probe_level" (uint32_t) and "use_bitset" (bool) from params, absent ones
    // taking the defaults (12, 20, 2, true); a value stored as another type throws
    // std::bad_any_cast. Builds no table: call build() next. An invalid key size is accepted here
    // and refused by build(). Throws bv::exception for a dataset of more than kMaxDatasetBytes or
    // without data, and for parameters that give more than kMaxProbeMasks probes.
    LshIndex(const DescriptorMatrix& dataset, const ParamMap& params);

    // Draws and fills the tables. Throws bv::exception "Exception" when the key size is outside
    // 1..32; the index then answers nothing until a build succeeds.
    void build() override;
    // Replaces the rows by a copy of dataset and builds again with the same parameters: the
    // tables and answers are those of a new index over dataset with these parameters. The room
    // of the previous build is reused (the key bits, drawn from the parameters and the feature
    // size alone, are kept while the feature size stays), so that an index rebuilt over no more
    // rows than before allocates nothing. Throws as the constructor does for the dataset (the
    // index unchanged) and as build() does for the key size.
    void rebuild(const DescriptorMatrix& dataset);
    // Each query row i: row i of indices and distances is first filled with kNoRow and
    // kNoDistance over knn columns, then up to knn neighbours are written, nearest first, equal
    // distances in ascending row order. Reads only "sorted" of params, which changes nothing.
    void knnSearch(const DescriptorMatrix& queries, IndexMatrix& indices, IndexMatrix& distances,
                   int32_t knn, const ParamMap& params) const override;
    // The same search with the query rows split over `pool`'s workers in runs of consecutive
    // rows: every row gets the answer of the search above, whatever the number of workers. With
    // no pool, a pool of one worker, a process allowed one CPU or a few rows, the rows are
    // searched on the caller's thread; a call from inside one of the pool's jobs runs there too.
    // Throws as the search above; on a failure inside a run, the rows of other runs may be
    // written or not.
    void knnSearch(const DescriptorMatrix& queries, IndexMatrix& indices, IndexMatrix& distances,
                   int32_t knn, const ParamMap& params, ThreadPool* pool) const;
    // Writes a 44-byte header (tableNumber, keySize, multiProbeLevel as uint32; rows, cols,
    // stride = cols and a reserved 0 as uint64; little-endian) and then rows × cols descriptor
    // bytes. The stream's state tells whether the writes succeeded.
    void save(std::ostream& stream) const override;
    // Reads what save() wrote and builds. Throws bv::exception "Exception", with the index
    // unchanged, when the stream ends early, the key size lies outside 1..32, the table count or
    // the probe count is beyond the limits above, or rows × cols overflows, exceeds
    // kMaxDatasetBytes or cannot be allocated. The header's stride is not used: the file holds
    // the rows packed. Afterwards the parameter map holds the loaded "algorithm", "table_number",
    // "key_size" and "multi_probe_level"; "use_bitset" keeps its value.
    void load(std::istream& stream) override;

    size_t size() const override { return size_t(m_rows); }
    size_t featureSize() const override { return m_featureSize; }
    size_t usedMemory() const override;
    IndexAlgorithm algorithmType() const override { return IndexAlgorithm::Lsh; }
    const ParamMap& parameters() const override { return m_params; }
    // Every row of every probed bucket, in table order, probe order and bucket order, at its
    // Hamming distance from the query.
    void findNeighbors(ResultSet& result, const uint8_t* query,
                       const ParamMap& params) const override;

    uint32_t tableNumber() const { return m_tableNumber; }
    uint32_t keySize() const { return m_keySize; }
    uint32_t multiProbeLevel() const { return m_multiProbeLevel; }
    bool useBitset() const { return m_useBitset; }
    // The dataset copy, rows packed (stride = cols). Valid until the index changes.
    DescriptorMatrix dataset() const
    {
        return DescriptorMatrix(m_storage.data(), m_rows, m_featureSize);
    }
    const std::vector<LshBucketTable>& tables() const { return m_tables; }
    // Key differences visited per table, depth first and highest bit first: for key size 3 and
    // level 2 they are 0, 4, 6, 5, 2, 3, 1.
    const std::vector<uint32_t>& xorMasks() const { return m_xorMasks; }

    // Number of probe masks of a key size and level: the sum of C(keySize, l) for l up to
    // min(level, keySize).
    static uint64_t probeMaskCount(uint32_t keySize, uint32_t level);

private:
    static void checkDataset(const DescriptorMatrix& dataset);
    void searchRows(const DescriptorMatrix& queries, IndexMatrix& indices,
                    IndexMatrix& distances, int32_t knn, const ParamMap& params, uint64_t begin,
                    uint64_t end) const;
    void copyRows(const DescriptorMatrix& dataset);
    void fillXorMasks(uint32_t key, int lowest, uint32_t level);
    static std::vector<LshBucketTable> makeTables(const DescriptorMatrix& dataset,
                                                  uint32_t featureSize, uint32_t tableNumber,
                                                  uint32_t keySize, bool useBitset);

    std::vector<LshBucketTable> m_tables;
    std::vector<uint8_t> m_storage; // the dataset's bytes
    uint64_t m_rows = 0;
    uint32_t m_featureSize = 0;
    ParamMap m_params;
    uint32_t m_tableNumber = kDefaultTableNumber;
    uint32_t m_keySize = kDefaultKeySize;
    uint32_t m_multiProbeLevel = kDefaultMultiProbeLevel;
    bool m_useBitset = true;
    std::vector<uint32_t> m_xorMasks;
    LshBucketTable::FillScratch m_fillScratch; // kept for rebuild()
};

} // namespace bv
