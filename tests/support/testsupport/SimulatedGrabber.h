#pragma once

// A grabber without a device: it replays a list of frames in a loop at the rate of a simulated
// sensor, following the grabber run-loop protocol (exit flag, synchronous acknowledgement,
// pacing and notification through the base).

#include <ntk/grabber/rgbd_grabber.h>

#include <string>
#include <vector>

namespace testsupport {

class SimulatedGrabber : public ntk::RGBDGrabber
{
public:
    // `deviceFps`: rate at which the simulated sensor delivers frames.
    SimulatedGrabber(std::vector<ntk::RGBDImage> frames, double deviceFps,
                     std::string grabberType = "openni2");
    ~SimulatedGrabber() override;

    std::string grabberType() const override { return m_grabberType; }
    bool connectToDevice() override;
    bool disconnectFromDevice() override;

protected:
    void run() override;

private:
    std::vector<ntk::RGBDImage> m_frames;
    double m_deviceFps;
    std::string m_grabberType;
};

} // namespace testsupport
