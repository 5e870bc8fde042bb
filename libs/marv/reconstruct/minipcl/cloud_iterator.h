#pragma once

// Iteration over a chosen subset of a point cloud's points.

#include <marv/reconstruct/minipcl/point_cloud.h>

#include <memory>
#include <vector>

namespace minipcl {

// Walks the points of a cloud selected by an index list, in list order.
class ConstCloudIterator
{
public:
    // The iteration interface.
    class Iterator
    {
    public:
        virtual ~Iterator() = default;
        virtual void operator++() = 0;
        virtual void operator++(int) = 0;
        virtual const PointXYZRGBNormal& operator*() const = 0;
        virtual const PointXYZRGBNormal* operator->() const = 0;
        // Index of the current point in the cloud.
        virtual int pointIndex() const = 0;
        // How many indices lie before the current one.
        virtual int position() const = 0;
        // Number of indices.
        virtual int size() const = 0;
        // Back to the first index.
        virtual void reset() = 0;
        // Not past the last index.
        virtual bool isValid() const = 0;
    };

    // Iteration over a cloud pointer and its own copy of an index list. Final, so that code
    // written against this type calls it without virtual dispatch.
    class ConstIteratorIdx final : public Iterator
    {
    public:
        ConstIteratorIdx(const PointCloud& cloud, std::vector<int> indices)
            : m_cloud(&cloud), m_indices(std::move(indices))
        {
        }
        void operator++() override { ++m_position; }
        void operator++(int) override { ++m_position; }
        const PointXYZRGBNormal& operator*() const override
        {
            return m_cloud->points[size_t(m_indices[size_t(m_position)])];
        }
        const PointXYZRGBNormal* operator->() const override { return &operator*(); }
        int pointIndex() const override { return m_indices[size_t(m_position)]; }
        int position() const override { return m_position; }
        int size() const override { return int(m_indices.size()); }
        void reset() override { m_position = 0; }
        bool isValid() const override { return m_position < int(m_indices.size()); }

    private:
        const PointCloud* m_cloud;
        std::vector<int> m_indices;
        int m_position = 0;
    };

    ConstCloudIterator(const PointCloud& cloud, std::vector<int> indices)
        : m_iterator(std::make_unique<ConstIteratorIdx>(cloud, std::move(indices)))
    {
    }
    // The source (`source` true) or target indices of a list of correspondences.
    ConstCloudIterator(const PointCloud& cloud, const Correspondences& correspondences,
                       bool source);

    void operator++() { ++*m_iterator; }
    const PointXYZRGBNormal& operator*() const { return **m_iterator; }
    const PointXYZRGBNormal* operator->() const { return m_iterator->operator->(); }
    int pointIndex() const { return m_iterator->pointIndex(); }
    int position() const { return m_iterator->position(); }
    int size() const { return m_iterator->size(); }
    void reset() { m_iterator->reset(); }
    bool isValid() const { return m_iterator->isValid(); }

private:
    std::unique_ptr<Iterator> m_iterator;
};

inline std::vector<int> correspondenceIndices(const Correspondences& correspondences, bool source)
{
    std::vector<int> indices;
    indices.reserve(correspondences.size());
    for (const Correspondence& c : correspondences)
        indices.push_back(source ? c.sourceIndex : c.targetIndex);
    return indices;
}

inline ConstCloudIterator::ConstCloudIterator(const PointCloud& cloud,
                                              const Correspondences& correspondences, bool source)
    : ConstCloudIterator(cloud, correspondenceIndices(correspondences, source))
{
}

} // namespace minipcl
