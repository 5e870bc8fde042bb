#pragma once

// ntk::Openni2Grabber: the grabber of one OpenNI2 device. Connecting opens the device, sets a
// depth mode (100 µm units where offered) and a colour mode, and, without a calibration from a
// file, builds one from the device's coordinate converters with an automatic colour/depth
// re-calibration. Its thread polls both streams and publishes the newest depth and colour frames
// as one frame of 16-bit raw depth and BGR colour; a device without colour publishes depth alone.

#include <ntk/grabber/rgbd_grabber.h>

#include <memory>
#include <string>

namespace ntk {

class Openni2Driver;

class Openni2Grabber : public RGBDGrabber
{
public:
    // Milliseconds after which stopAndWait gives up on a thread stuck in OpenNI2.
    static constexpr int kKillTimeoutMsecs = 5000;

    // `uri` empty: any device. The driver must outlive the grabber.
    Openni2Grabber(std::shared_ptr<Openni2Driver> driver, const std::string& uri);
    ~Openni2Grabber() override;

    // Depth at 320 x 240 instead of 640 x 480.
    void setForceQvga(bool force);
    // Let the device register depth into the colour view.
    void setHardwareRegistration(bool enabled);
    bool hardwareRegistration() const;
    bool hasColor() const;

    bool connectToDevice() override;
    bool disconnectFromDevice() override;
    // -1: automatic exposure and white balance; any other value switches both off.
    void setGain(int percent) override;
    std::string grabberType() const override { return "openni2"; }

protected:
    void run() override;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ntk
