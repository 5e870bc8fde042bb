/*
 * Runs k-nearest and radius queries on top of findNeighbors, which the concrete index supplies.
 * Both searches check the matrix shapes first, let findNeighbors fill a result set for one query
 * row, and then copy that set into the output row of the same query. Raw row pointers are
 * therefore used only after the check has passed.
 */
#include "features/lsh/NearestNeighborIndex.h"

#include "base/Exception.h"

#include <cstdio>

namespace bv {

namespace {

const char* const kIndexFailure = "NearestNeighborIndex";

// A request for zero rows or columns holds for whatever matrix is given, even one without data.
// The stride counts only from the second row on, so a single row may carry any stride.
template <typename T>
bool holds(const DenseMatrix<T>& m, uint64_t rows, uint64_t columns)
{
    if (rows == 0 || columns == 0)
        return true;
    return m.data != nullptr && m.rows >= rows && m.cols >= columns &&
           (rows == 1 || m.stride >= m.cols);
}

} // namespace

void NearestNeighborIndex::checkSearchShapes(const DescriptorMatrix& queries,
                                             const IndexMatrix& indices,
                                             const IndexMatrix& distances,
                                             uint64_t columns) const
{
    if (!holds(queries, queries.rows, featureSize()))
        throwNamedException(kIndexFailure, "query rows are narrower than the descriptors");
    if (!holds(indices, queries.rows, columns) || !holds(distances, queries.rows, columns))
        throwNamedException(kIndexFailure, "output matrices are smaller than the answers");
}

void NearestNeighborIndex::knnSearch(const DescriptorMatrix& queries, IndexMatrix& indices,
                                     IndexMatrix& distances, int32_t knn,
                                     const ParamMap& params) const
{
    if (knn < 0)
        throwNamedException(kIndexFailure, "negative neighbour count");
    checkSearchShapes(queries, indices, distances, uint64_t(knn));
    KnnResultSet result{uint32_t(knn)};
    for (uint64_t i = 0; i < queries.rows; ++i) {
        // One set serves all queries; without this, the previous query's neighbours would compete
        // with this one's.
        result.clear();
        findNeighbors(result, queries.row(i), params);
        result.copyOut(indices.row(i), distances.row(i), knn);
    }
}

int32_t NearestNeighborIndex::radiusSearch(const DescriptorMatrix& query, IndexMatrix& indices,
                                           IndexMatrix& distances, float radius,
                                           const ParamMap& params) const
{
    if (query.rows != 1) {
        std::fputs("I can only search one feature at a time for range search\n", stderr);
        return -1;
    }
    const uint64_t n = indices.cols > 0 ? indices.cols : 0;
    checkSearchShapes(query, indices, distances, n);
    RadiusResultSet result(radius);
    findNeighbors(result, query.row(0), params);
    // Without output columns the matches are still counted, and no output row is touched.
    if (n > 0)
        result.copyOut(indices.row(0), distances.row(0), int64_t(n));
    return int32_t(result.size());
}

} // namespace bv
