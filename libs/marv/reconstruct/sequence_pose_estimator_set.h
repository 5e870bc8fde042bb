#pragma once

// Pose-estimator sets: which estimator tracks the frames of the sensor with a given serial.

#include <marv/reconstruct/sequence_pose_estimator.h>
#include <marv/scan/sensor_description.h>

#include <string>
#include <vector>

namespace marv {

class KinectFusionModeler;

class SequencePoseEstimatorSet
{
public:
    SequencePoseEstimatorSet();
    virtual ~SequencePoseEstimatorSet();

    virtual ntk::Ptr<SequencePoseEstimator> estimatorAt(int index) const = 0;
    // The estimator of the sensor with that serial; null when the set has none.
    virtual ntk::Ptr<SequencePoseEstimator> estimatorFor(const std::string& serial) = 0;
    virtual int size() const = 0;
    virtual void resetAll() = 0;
    virtual const std::string& name() const { return m_name; }
    virtual void setName(const std::string& name) { m_name = name; }
    // Whether an estimator kept frames for a second pass over the model.
    virtual bool needsSecondPass() const { return false; }
    // The sensors of the scan; ignored by sets that serve every sensor alike.
    virtual void setSensors(const ntk::Ptr<SensorList>& sensors);

protected:
    std::string m_name;
};

// One estimator per sensor of the scan, each cloned from a prototype: sensor i of the list is
// served by estimator i. Empty until setSensors.
template <class Estimator>
class ClonedSequencePoseEstimatorSet : public SequencePoseEstimatorSet
{
public:
    // The set owns an independent clone of `prototype`; `sensors` may be null.
    ClonedSequencePoseEstimatorSet(const ntk::Ptr<SensorList>& sensors, const Estimator& prototype)
        : m_prototype(clonedFrom(prototype))
    {
        if (sensors)
            setSensors(sensors);
    }

    static ntk::Ptr<SequencePoseEstimatorSet> create(const ntk::Ptr<SensorList>& sensors, const Estimator& prototype)
    {
        return ntk::Ptr<SequencePoseEstimatorSet>(new ClonedSequencePoseEstimatorSet(sensors, prototype));
    }

    ntk::Ptr<SequencePoseEstimator> estimatorAt(int index) const override
    {
        return m_estimators.at(size_t(index));
    }

    // The first sensor with exactly that serial text.
    ntk::Ptr<SequencePoseEstimator> estimatorFor(const std::string& serial) override
    {
        if (!m_sensors)
            return ntk::Ptr<SequencePoseEstimator>();
        for (size_t i = 0; i < m_sensors->size() && i < m_estimators.size(); ++i)
            if ((*m_sensors)[i].serial == serial)
                return m_estimators[i];
        return ntk::Ptr<SequencePoseEstimator>();
    }

    int size() const override { return int(m_estimators.size()); }

    void resetAll() override
    {
        for (const auto& estimator : m_estimators)
            estimator->reset();
    }

    bool needsSecondPass() const override
    {
        for (const auto& estimator : m_estimators)
            if (estimator->keepsFrames())
                return true;
        return false;
    }

    // Every sensor's tracking starts afresh: one new clone of the prototype per sensor.
    void setSensors(const ntk::Ptr<SensorList>& sensors) override
    {
        m_sensors = sensors;
        m_estimators.clear();
        const size_t count = sensors ? sensors->size() : 0;
        for (size_t i = 0; i < count; ++i)
            m_estimators.push_back(clonedFrom(*m_prototype));
    }

private:
    static ntk::Ptr<SequencePoseEstimator> clonedFrom(const Estimator& source)
    {
        auto* copy = new Estimator(source.estimator());
        copy->copyFrom(source);
        return ntk::Ptr<SequencePoseEstimator>(copy);
    }

    ntk::Ptr<SensorList> m_sensors;
    std::vector<ntk::Ptr<SequencePoseEstimator>> m_estimators;
    ntk::Ptr<SequencePoseEstimator> m_prototype;
};

// Every sensor is tracked by the one estimator of a fusion modeler: all sensors share one TSDF
// volume. Before handing out the estimator for a sensor, the modeler is told which camera the
// next frames come from.
class KinectFusionSequencePoseEstimatorSet : public SequencePoseEstimatorSet
{
public:
    explicit KinectFusionSequencePoseEstimatorSet(const ntk::Ptr<KinectFusionModeler>& modeler);
    ~KinectFusionSequencePoseEstimatorSet() override;

    ntk::Ptr<SequencePoseEstimator> estimatorAt(int) const override { return m_estimator; }
    ntk::Ptr<SequencePoseEstimator> estimatorFor(const std::string& serial) override;
    int size() const override { return 1; }
    // Clears the history and drops the modeler's volume, camera poses and mesh.
    void resetAll() override;
    // Also the modeler's sequence name: only a frame of that camera can start the volume.
    void setName(const std::string& name) override;

private:
    ntk::Ptr<SequencePoseEstimator> m_estimator;
    ntk::Ptr<KinectFusionModeler> m_modeler;
};

} // namespace marv
