#pragma once

// The RGB-D processor of each sensor kind and the factory that picks one by grabber type key.
// They differ in their default flags and in how colour and depth are mapped onto each other.

#include <ntk/camera/rgbd_processor.h>

#include <memory>
#include <string>

namespace ntk {

// Sensors that deliver depth registered to colour (OpenNI-style): when both camera poses are the
// identity and the colour size is an integer multiple of the depth size, the mappings are plain
// resizes (or the very same pixels for equal sizes); otherwise the generic mapping runs.
class OpenniRGBDProcessor : public RGBDProcessor
{
public:
    OpenniRGBDProcessor();
    void computeMappings() override;
};

class FreenectRGBDProcessor : public OpenniRGBDProcessor
{
};

// The OpenNI mapping while the depth-to-colour translation is (near) zero, the generic mapping
// otherwise.
class BvrKr1RGBDProcessor : public OpenniRGBDProcessor
{
public:
    void computeMappings() override;
};

// Maps by default; the OpenNI mapping only when both calibration poses are the identity.
class Kin4winRGBDProcessor : public OpenniRGBDProcessor
{
public:
    Kin4winRGBDProcessor();
    void computeMappings() override;
};

class KinectOneRGBDProcessor : public Kin4winRGBDProcessor
{
};

// Time-of-flight camera: depth range 0.15 m to 2 m, undistorts with the calibration.
class SoftKineticRGBDProcessor : public RGBDProcessor
{
public:
    SoftKineticRGBDProcessor();
};

class KelvoraCoreRGBDProcessor : public RGBDProcessor
{
};

struct RGBDProcessorParams
{
    std::string grabberType = "openni"; // exact, case-sensitive key
    bool computeMapping = false;        // adds ComputeMapping to the flags
};

// "openni", "openni2", "freenect" (and any unknown key): OpenNI processors; "kin4win",
// "kinect_one": Kinect for Windows processors; "softkinetic"; "bvr-kr1" and "uplink": BVR
// processor; "kelvoracore".
std::unique_ptr<RGBDProcessor> createRGBDProcessor(const RGBDProcessorParams& params);

} // namespace ntk
