#pragma once

// The interface of the library's nearest-neighbour indexes over binary descriptors (the Hamming
// distance). Row numbers and distances come out as int32_t matrices; an answer slot without a
// neighbour holds kNoRow and kNoDistance.

#include "features/lsh/DescriptorMatrix.h"
#include "features/lsh/ParamMap.h"
#include "features/lsh/ResultSets.h"

#include <cstddef>
#include <iosfwd>

namespace bv {

class NearestNeighborIndex
{
public:
    virtual ~NearestNeighborIndex() = default;

    // (Re)builds the search structure over the dataset.
    virtual void build() = 0;
    // The knn nearest rows of each query row, nearest first, into row i of indices and distances.
    // This form writes only the columns it finds neighbours for. Throws bv::exception when the
    // matrices are too small for the queries (rows, knn columns, descriptor bytes).
    virtual void knnSearch(const DescriptorMatrix& queries, IndexMatrix& indices,
                           IndexMatrix& distances, int32_t knn, const ParamMap& params) const;
    // The rows within radius of the one query row, nearest first, as many as indices has columns.
    // Returns how many rows lie within the radius (possibly more than were written). With other
    // than one query row it writes a line to the standard error stream and returns -1.
    virtual int32_t radiusSearch(const DescriptorMatrix& query, IndexMatrix& indices,
                                 IndexMatrix& distances, float radius,
                                 const ParamMap& params) const;
    virtual void save(std::ostream& stream) const = 0;
    virtual void load(std::istream& stream) = 0;
    // Rows of the dataset.
    virtual size_t size() const = 0;
    // Bytes per descriptor.
    virtual size_t featureSize() const = 0;
    virtual size_t usedMemory() const = 0;
    virtual IndexAlgorithm algorithmType() const = 0;
    virtual const ParamMap& parameters() const = 0;
    // Offers every candidate row of the query (featureSize bytes) to result.
    virtual void findNeighbors(ResultSet& result, const uint8_t* query,
                               const ParamMap& params) const = 0;

protected:
    // Throws bv::exception when the queries or the outputs cannot hold what a search writes.
    void checkSearchShapes(const DescriptorMatrix& queries, const IndexMatrix& indices,
                           const IndexMatrix& distances, uint64_t columns) const;
};

} // namespace bv
