#pragma once

// marv::Reconstructor: turns RGB-D frames into a model (a triangle or point mesh) and one camera
// pose per frame. Built by the reconstructor factory from a parameter set.

#include <ntk/geometry/bounding_box.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/mesh/mesh.h>
#include <ntk/thread/ptr.h>
#include <ntk/utils/parameter_set_manager.h>
#include <ntk/utils/progressive.h>

#include <QString>

#include <atomic>
#include <vector>

namespace ntk {
class ImageSegmentor;
}

namespace marv {

class RgbdSequence;

class Reconstructor : public ntk::ParameterSetManager, public ntk::Progressive
{
public:
    // The region of interest before a scan gives its own: corner (-5, -5, -5), size 10 x 10 x 4.6 m.
    static ntk::BoundingBox defaultBoundingBox();

    // `parameters` (allocated with new, may be null: an empty set of its own) is adopted. The name
    // is for subclasses that keep one.
    explicit Reconstructor(const QString& name, ntk::ParameterSet* parameters = nullptr);
    ~Reconstructor() override;

    // Replays a recorded sequence: every selected frame with depth is handed to the reconstructor,
    // one pose per sequence entry is appended to framePoses, then the final model is computed.
    // True on success, also after a stop request when the frames taken before it make a model;
    // false when the user declined to go on with a badly recorded sequence, or when fewer than two
    // frames were taken from a sequence of two frames or more.
    virtual bool reconstructFromSequence(RgbdSequence& sequence) = 0;

    virtual void setImageSegmentor(const ntk::Ptr<ntk::ImageSegmentor>& segmentor);
    virtual void setBoundingBox(const ntk::BoundingBox& box);

    // Asks a replay running on another thread to stop: the remaining frames are skipped (each
    // still gets a default pose) and the model is made of the frames taken. Cleared by reset.
    void requestStop() { m_stopRequested.store(true, std::memory_order_release); }
    bool stopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

    // The current model. Readers on other threads copy it between the owner's calls.
    const ntk::Mesh& mesh() const { return m_mesh; }
    // One pose per replayed sequence entry, in sequence order, across replays (never cleared).
    const std::vector<ntk::Pose3D>& framePoses() const { return m_framePoses; }
    const ntk::Ptr<ntk::ImageSegmentor>& imageSegmentor() const { return m_imageSegmentor; }

protected:
    void clearStopRequest() { m_stopRequested.store(false, std::memory_order_release); }

    ntk::Mesh m_mesh;
    std::vector<ntk::Pose3D> m_framePoses;
    ntk::Ptr<ntk::ImageSegmentor> m_imageSegmentor;
    ntk::BoundingBox m_boundingBox;

private:
    // Written by the task owner's thread, read once per replayed frame.
    std::atomic<bool> m_stopRequested{false};
};

} // namespace marv
