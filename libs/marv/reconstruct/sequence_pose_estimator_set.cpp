/*
 * Serves every sensor from one fusion modeler, held twice: wrapped as the estimator that callers
 * receive, and directly for choosing the camera and naming the sequence.
 */
#include "sequence_pose_estimator_set.h"

#include <marv/reconstruct/kinect_fusion_modeler.h>

namespace marv {

SequencePoseEstimatorSet::SequencePoseEstimatorSet() = default;
SequencePoseEstimatorSet::~SequencePoseEstimatorSet() = default;

void SequencePoseEstimatorSet::setSensors(const ntk::Ptr<SensorList>&) {}

KinectFusionSequencePoseEstimatorSet::KinectFusionSequencePoseEstimatorSet(const ntk::Ptr<KinectFusionModeler>& modeler)
    : m_estimator(ntk::makePtr<SequencePoseEstimator>(ntk::Ptr<ntk::IncrementalPoseEstimator>(modeler))),
      m_modeler(modeler)
{
}

KinectFusionSequencePoseEstimatorSet::~KinectFusionSequencePoseEstimatorSet() = default;

ntk::Ptr<SequencePoseEstimator> KinectFusionSequencePoseEstimatorSet::estimatorFor(const std::string& serial)
{
    // The returned estimator is the same for every serial, so this call alone marks whose frames
    // follow; estimatorAt selects no camera.
    m_modeler->selectCamera(serial);
    return m_estimator;
}

void KinectFusionSequencePoseEstimatorSet::resetAll()
{
    // The pose history lives in the wrapper, so resetting the modeler alone would leave old poses
    // there.
    m_estimator->reset();
    m_modeler->reset();
}

void KinectFusionSequencePoseEstimatorSet::setName(const std::string& name)
{
    m_name = name;
    m_modeler->setSequenceName(name);
}

} // namespace marv
