/*
 * Holds the region of interest and the segmentor that subclasses read when a scan is set up.
 */
#include "reconstructor.h"

#include <ntk/camera/image_segmentor.h>

namespace marv {

ntk::BoundingBox Reconstructor::defaultBoundingBox()
{
    ntk::BoundingBox box;
    // Read as corner and size, x and y run from -5 to 5 and z from -5 to -0.4.
    box.box = ntk::Box3f(-5.0f, -5.0f, -5.0f, 10.0f, 10.0f, 4.6f);
    return box;
}

Reconstructor::Reconstructor(const QString&, ntk::ParameterSet* parameters)
    : ntk::ParameterSetManager(parameters), m_boundingBox(defaultBoundingBox())
{
}

Reconstructor::~Reconstructor() = default;

void Reconstructor::setImageSegmentor(const ntk::Ptr<ntk::ImageSegmentor>& segmentor)
{
    m_imageSegmentor = segmentor;
}

void Reconstructor::setBoundingBox(const ntk::BoundingBox& box)
{
    m_boundingBox = box;
}

} // namespace marv
