/*
 * Builds the clones of the two pipeline events field by field, without copying any mesh or frame
 * data.
 */
#include "scanner_payloads.h"

namespace marv {

SLAModelerUpdate::SLAModelerUpdate() = default;

SLAModelerUpdate::~SLAModelerUpdate() = default;

ntk::Ptr<ntk::EventData> SLAModelerUpdate::clone() const
{
    // A field added to the class needs a line here too, or clones carry its default value.
    SLAModelerUpdate* copy = new SLAModelerUpdate();
    copy->frames = frames;
    copy->sensorPoses = sensorPoses;
    copy->mesh = mesh;
    copy->isFinal = isFinal;
    copy->answeredFrames = answeredFrames;
    copy->answeredPoses = answeredPoses;
    return ntk::Ptr<ntk::EventData>(copy);
}

MeshVector::MeshVector() = default;

MeshVector::~MeshVector() = default;

ntk::Ptr<ntk::EventData> MeshVector::clone() const
{
    // Only the vectors are duplicated, so a mesh changed through the clone changes in the original
    // as well.
    MeshVector* copy = new MeshVector();
    copy->frameIndices = frameIndices;
    copy->serials = serials;
    copy->meshes = meshes;
    copy->poses = poses;
    return ntk::Ptr<ntk::EventData>(copy);
}

} // namespace marv
