/*
 * Keeps a packed copy of binary descriptors, files its rows in several hash tables, and answers
 * queries by probing those tables and ranking the rows found by Hamming distance. The constructor
 * copies the rows and lists the key differences to probe, but the tables exist only after build(),
 * rebuild() or load(). A search goes from knnSearch() through searchRows() to findNeighbors(),
 * which feeds a per-thread collector that is then copied to the output rows. Searches only read
 * the index, so threads can share it, while build(), rebuild() and load() replace the very members
 * a search reads.
 */
#include "features/lsh/LshIndex.h"

#include "base/Exception.h"
#include "base/threads/ThreadName.h"
#include "base/threads/ThreadPool.h"
#include "features/matching/HammingDistance.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <istream>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>
#include <random>

namespace bv {

namespace {

// Name given to the exceptions for refused arguments; bad stream content in load() throws the bare
// exception instead.
const char* const kLshFailure = "LshIndex";

// Seed of the generator that draws the tables' key bits.
constexpr uint32_t kTableSeed = 0;
// Bytes of the saved header: three uint32 counts, then rows, cols, stride and a reserved word.
constexpr size_t kHeaderCounts = 3;
constexpr size_t kHeaderMatrixWords = 4;
// Descriptor bytes read from a stream at a time, so that a header that promises more than the
// stream holds fails at the stream's end rather than after one huge allocation.
constexpr uint64_t kLoadChunkBytes = uint64_t(1) << 20;
// Query rows a worker takes at a time from a split search (a few hundred microseconds of probes
// with the default tables), and the fewest runs worth handing to the workers.
constexpr uint64_t kSearchRunRows = 32;
constexpr uint64_t kMinParallelSearchRuns = 2;

// A short read throws, so a caller never goes on with a partly filled target.
void readExactly(std::istream& stream, void* target, size_t bytes)
{
    stream.read(static_cast<char*>(target), std::streamsize(bytes));
    if (!stream || size_t(stream.gcount()) != bytes)
        throwBareException();
}

template <typename T>
T readValue(std::istream& stream)
{
    T value{};
    readExactly(stream, &value, sizeof(value));
    return value;
}

// Copies the value's bytes in the machine's own order, as readValue() takes them back. Nothing is
// checked here: once a stream has failed, later writes to it do nothing and its state still shows
// the failure.
template <typename T>
void writeValue(std::ostream& stream, const T& value)
{
    stream.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

} // namespace

// Each binomial comes from the one before: C(n, l + 1) = C(n, l) * (n - l) / (l + 1), a division
// without remainder. For key size 20 and level 2 the terms are 1, 20 and 20 * 19 / 2 = 190, total
// 211. Past the limit the result is just kMaxProbeMasks + 1, not the true count, so callers can
// only compare it with the limit.
uint64_t LshIndex::probeMaskCount(uint32_t keySize, uint32_t level)
{
    const uint64_t levels = std::min(level, keySize);
    uint64_t total = 0;
    uint64_t combinations = 1; // C(keySize, l)
    for (uint64_t l = 0; l <= levels; ++l) {
        total += combinations;
        if (total > kMaxProbeMasks)
            return kMaxProbeMasks + 1;
        // combinations ≤ 2^20 and keySize < 2^32, so the product fits 64 bits.
        combinations = combinations * (uint64_t(keySize) - l) / (l + 1);
    }
    return total;
}

void LshIndex::checkDataset(const DescriptorMatrix& dataset)
{
    if (dataset.rows > 0 && dataset.cols > 0 && dataset.data == nullptr)
        throwNamedException(kLshFailure, "dataset without data");
    // Dividing the limit instead of multiplying rows by cols keeps the test itself from
    // overflowing.
    if (dataset.cols > kMaxDatasetBytes ||
        (dataset.cols > 0 && dataset.rows > kMaxDatasetBytes / dataset.cols))
        throwNamedException(kLshFailure, "dataset too large");
    // Rows of zero bytes pass the size test above whatever their number, so the row count needs
    // its own bound.
    if (dataset.rows > kMaxDatasetBytes)
        throwNamedException(kLshFailure, "too many rows");
}

void LshIndex::copyRows(const DescriptorMatrix& dataset)
{
    // The copy keeps the rows packed, whatever the source's stride.
    m_featureSize = uint32_t(dataset.cols);
    // checkDataset() has held cols and this product to at most 2^31 - 1, so neither the narrowing
    // above nor the multiplication loses bits.
    m_storage.resize(size_t(dataset.rows * dataset.cols));
    for (uint64_t r = 0; r < dataset.rows; ++r)
        std::copy_n(dataset.row(r), dataset.cols, m_storage.data() + r * dataset.cols);
    m_rows = dataset.rows;
}

LshIndex::LshIndex(const DescriptorMatrix& dataset, const ParamMap& params) : m_params(params)
{
    checkDataset(dataset);
    m_tableNumber = params.get<uint32_t>("table_number", kDefaultTableNumber);
    m_keySize = params.get<uint32_t>("key_size", kDefaultKeySize);
    m_multiProbeLevel = params.get<uint32_t>("multi_probe_level", kDefaultMultiProbeLevel);
    m_useBitset = params.get<bool>("use_bitset", true);
    // Must come before fillXorMasks(), whose list has exactly this many entries.
    if (probeMaskCount(m_keySize, m_multiProbeLevel) > kMaxProbeMasks)
        throwNamedException(kLshFailure, "too many probes for the key size and level");
    copyRows(dataset);
    // The key size is not yet validated here, and the cap at 64 keeps the shift in fillXorMasks()
    // within its 64-bit operand.
    fillXorMasks(0, int(std::min<uint32_t>(m_keySize, 64)), m_multiProbeLevel);
}

// Appends key, then recurses with one more bit set below the lowest one already set, so each
// combination of up to level bits appears once. From (0, 2, 2) it appends 0, then 2 and 3 under
// bit 1, then 1 under bit 0. It never clears the list, so a caller that refills must do so first.
void LshIndex::fillXorMasks(uint32_t key, int lowest, uint32_t level)
{
    m_xorMasks.push_back(key);
    if (level == 0)
        return;
    for (int b = lowest - 1; b >= 0; --b)
        fillXorMasks(key | uint32_t(uint64_t(1) << b), b, level - 1);
}

// Being static, it leaves the index untouched, which lets load() build aside before replacing
// anything.
std::vector<LshBucketTable> LshIndex::makeTables(const DescriptorMatrix& dataset,
                                                 uint32_t featureSize, uint32_t tableNumber,
                                                 uint32_t keySize, bool useBitset)
{
    // One generator runs through all tables in order: each table continues the sequence and so
    // draws its own bits, while the fixed seed makes the whole set repeatable.
    std::mt19937 generator(kTableSeed);
    std::vector<LshBucketTable> tables(tableNumber);
    for (LshBucketTable& table : tables) {
        table = LshBucketTable(featureSize, keySize, useBitset, generator);
        table.add(dataset);
    }
    return tables;
}

void LshIndex::build()
{
    // Emptied first, so that a throw from makeTables() leaves no tables over older rows, and the
    // old tables' memory is released before the new ones are filled.
    m_tables.clear();
    m_tables = makeTables(this->dataset(), m_featureSize, m_tableNumber, m_keySize, m_useBitset);
}

void LshIndex::rebuild(const DescriptorMatrix& dataset)
{
    checkDataset(dataset);
    // Tables drawn for another feature size, or a build that did not finish, are drawn again.
    const bool keepKeyBits = dataset.cols == m_featureSize && m_tables.size() == m_tableNumber &&
                             std::all_of(m_tables.begin(), m_tables.end(),
                                         [this](const LshBucketTable& table) {
                                             return table.keySize() == m_keySize;
                                         });
    // keepKeyBits has to be settled before this call, which overwrites m_featureSize.
    copyRows(dataset);
    if (!keepKeyBits) {
        build();
        return;
    }
    // Taken after copyRows(), since resizing the storage may move it.
    const DescriptorMatrix rows = this->dataset();
    for (LshBucketTable& table : m_tables)
        table.add(rows, m_fillScratch);
}

// XOR with a mask flips the chosen key bits; the first mask is 0, the query's own bucket. Within
// one table a row has one key and the masks are distinct, so it is added at most once there, but
// several tables can add the same row again. The query must hold m_featureSize bytes.
void LshIndex::findNeighbors(ResultSet& result, const uint8_t* query, const ParamMap&) const
{
    const uint8_t* rowData = m_storage.data();
    for (const LshBucketTable& table : m_tables) {
        const uint32_t key = table.keyOf(query);
        LshBucketTable::Bucket bucket;
        for (const uint32_t mask : m_xorMasks) {
            if (!table.bucket(key ^ mask, bucket))
                continue;
            for (const uint32_t row : bucket)
                result.add(int32_t(hammingDistance(query, rowData + size_t(row) * m_featureSize, m_featureSize)),
                           row);
        }
    }
}

void LshIndex::knnSearch(const DescriptorMatrix& queries, IndexMatrix& indices,
                         IndexMatrix& distances, int32_t knn, const ParamMap& params) const
{
    knnSearch(queries, indices, distances, knn, params, nullptr);
}

void LshIndex::knnSearch(const DescriptorMatrix& queries, IndexMatrix& indices,
                         IndexMatrix& distances, int32_t knn, const ParamMap& params,
                         ThreadPool* pool) const
{
    if (knn < 0)
        throwNamedException(kLshFailure, "negative neighbour count");
    checkSearchShapes(queries, indices, distances, uint64_t(knn));
    // Rounded up: 100 queries give 4 runs, the last covering rows 96 to 99.
    const uint64_t runs = (queries.rows + kSearchRunRows - 1) / kSearchRunRows;
    if (!pool || pool->threadCount() < 2 || runs < kMinParallelSearchRuns ||
        runs > uint64_t(std::numeric_limits<int32_t>::max()) || hardwareThreadCount() < 2) {
        searchRows(queries, indices, distances, knn, params, 0, queries.rows);
        return;
    }
    // A parameter the serial search would refuse on its first row is refused before any run.
    (void)params.get<bool>("sorted", true);
    std::mutex failureMutex;
    std::exception_ptr failure;
    // Only a hint to skip runs not yet started, so relaxed order is enough; the exception itself
    // is guarded by the mutex.
    std::atomic<bool> failed{false};
    // The job refers to locals of this function, and failure is read below without the lock, so
    // this relies on enqueueBatch() returning only once the runs are done.
    pool->enqueueBatch(0, int32_t(runs), [&](uint64_t run) {
        if (failed.load(std::memory_order_relaxed))
            return;
        // Runs cover disjoint query rows, so workers write to different output rows without a
        // lock.
        const uint64_t begin = run * kSearchRunRows;
        try {
            searchRows(queries, indices, distances, knn, params, begin,
                       std::min(begin + kSearchRunRows, queries.rows));
        } catch (...) {
            // The first exception caught is kept and later ones are dropped.
            const std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure)
                failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

void LshIndex::searchRows(const DescriptorMatrix& queries, IndexMatrix& indices,
                          IndexMatrix& distances, int32_t knn, const ParamMap& params,
                          uint64_t begin, uint64_t end) const
{
    // One collector per thread, kept between searches: searches every frame allocate nothing.
    thread_local KnnResultSet result{0};
    // The collector outlives the call, and an earlier search on this thread may have used another
    // knn.
    result.reset(uint32_t(knn));
    for (uint64_t i = begin; i < end; ++i) {
        result.clear();
        // Columns left over when fewer than knn rows are found keep these fill values.
        std::fill_n(indices.row(i), knn, kNoRow);
        std::fill_n(distances.row(i), knn, kNoDistance);
        findNeighbors(result, queries.row(i), params);
        // Sorted or not, the entries are kept in ascending order: one copy serves both.
        (void)params.get<bool>("sorted", true);
        result.copyOut(indices.row(i), distances.row(i), knn);
    }
}

// The tables are not written, because load() can draw them again from the fixed seed and fill them
// from the rows. The order of the writes is the format and must match the reads in load().
void LshIndex::save(std::ostream& stream) const
{
    const uint64_t reserved = 0;
    writeValue(stream, m_tableNumber);
    writeValue(stream, m_keySize);
    writeValue(stream, m_multiProbeLevel);
    const uint64_t cols = m_featureSize;
    writeValue(stream, m_rows);
    writeValue(stream, cols);
    writeValue(stream, cols); // stride: the rows are written packed
    writeValue(stream, reserved);
    stream.write(reinterpret_cast<const char*>(m_storage.data()),
                 std::streamsize(m_storage.size()));
}

// Reads, checks and builds in locals first, so a bad header, a short stream or a failed table
// build throws before any member changes.
void LshIndex::load(std::istream& stream)
{
    uint32_t counts[kHeaderCounts];
    for (uint32_t& count : counts)
        count = readValue<uint32_t>(stream);
    // All four words are read to reach the descriptor bytes, though only rows and cols are used.
    uint64_t header[kHeaderMatrixWords];
    readExactly(stream, header, sizeof(header));
    const uint32_t tableNumber = counts[0];
    const uint32_t keySize = counts[1];
    const uint32_t level = counts[2];
    const uint64_t rows = header[0];
    const uint64_t cols = header[1];
    if (keySize < LshBucketTable::kMinKeySize || keySize > LshBucketTable::kMaxKeySize ||
        tableNumber > kMaxLoadedTables || probeMaskCount(keySize, level) > kMaxProbeMasks)
        throwBareException();
    if (cols > kMaxDatasetBytes || rows > kMaxDatasetBytes ||
        (cols > 0 && rows > kMaxDatasetBytes / cols))
        throwBareException();

    std::vector<uint8_t> storage;
    std::vector<LshBucketTable> tables;
    try {
        const uint64_t total = rows * cols;
        storage.reserve(size_t(std::min(total, kLoadChunkBytes)));
        // A total of 2.5 MiB is read as 1, 1 and 0.5 MiB; with no bytes promised the loop does not
        // run.
        while (storage.size() < total) {
            const size_t chunk = size_t(std::min(total - storage.size(), kLoadChunkBytes));
            const size_t at = storage.size();
            storage.resize(at + chunk);
            readExactly(stream, storage.data() + at, chunk);
        }
        const DescriptorMatrix dataset(storage.data(), rows, cols);
        // The stream carries no bitset choice, so this index's own setting applies.
        tables = makeTables(dataset, uint32_t(cols), tableNumber, keySize, m_useBitset);
    } catch (const std::bad_alloc&) {
        throwBareException();
    } catch (const std::length_error&) {
        throwBareException();
    }

    // Everything read and built: take it over.
    m_xorMasks.clear();
    m_keySize = keySize;
    m_multiProbeLevel = level;
    m_tableNumber = tableNumber;
    fillXorMasks(0, int(keySize), level);
    m_storage.swap(storage);
    m_featureSize = uint32_t(cols);
    m_rows = rows;
    m_tables.swap(tables);
    // Keeps parameters() in step with the members just replaced.
    m_params.set("algorithm", algorithmType());
    m_params.set("table_number", tableNumber);
    m_params.set("key_size", keySize);
    m_params.set("multi_probe_level", level);
}

// Counts elements in use, not reserved capacity, and leaves out the parameter map and the fill
// scratch.
size_t LshIndex::usedMemory() const
{
    size_t bytes = m_storage.size() + m_xorMasks.size() * sizeof(uint32_t);
    for (const LshBucketTable& table : m_tables)
        bytes += table.usedMemory();
    return bytes;
}

} // namespace bv
