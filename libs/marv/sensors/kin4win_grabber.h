#pragma once

// ntk::Kin4WinGrabber: the grabber of one Kinect for Windows (version 1) sensor, by its index in
// the runtime's sensor list. An event thread takes the runtime's depth and colour frames, registers
// the depth into the colour camera's view and converts the colour to BGR; the grabber thread
// publishes a frame once both streams delivered, mirrored back to the camera's true orientation.
// Without a calibration from a file it builds one from the runtime's fixed projections and an
// automatic colour calibration. Connection failures the user must act on go to the hub's error.

#include <ntk/grabber/rgbd_grabber.h>

#include <memory>
#include <string>
#include <vector>

namespace ntk {

class Kin4WinGrabber : public RGBDGrabber
{
public:
    // One entry per sensor the runtime counts.
    struct Device
    {
        std::string typeKey = "kin4win";
        std::string serial;
        std::string vendor = "Microsoft";
        int index = 0;
    };

    // Shutdown wait for the event thread: this many steps of this many milliseconds.
    static constexpr int kShutdownWaitSteps = 5;
    static constexpr int kShutdownWaitStepMsecs = 1000;

    // False when the Kinect runtime cannot be loaded.
    static bool probe();
    static std::vector<Device> enumerateDevices();
    // "0000000000000000-<index>"
    static std::string serialOf(int index);

    // `highResolution`: colour at 1280 x 960 instead of 640 x 480.
    explicit Kin4WinGrabber(int deviceIndex, bool highResolution = false);
    ~Kin4WinGrabber() override;

    bool connectToDevice() override;
    bool disconnectFromDevice() override;
    // Percent; -1 = automatic exposure and white balance. Applied before the next frame.
    void setGain(int percent) override;
    void setNearMode(bool nearMode) override;
    std::string grabberType() const override { return "kin4win"; }

protected:
    void run() override;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ntk
