#pragma once

// marv::RGBDProcessorBlock: the second stage of the live scanning pipeline. It turns the raw
// frames of each frame vector into calibrated RGB-D frames, in place, with one RGB-D processor
// per sensor kind, and hands the same vector back.

#include <marv/scan/scanner/scanner_block.h>

#include <map>
#include <memory>
#include <string>

namespace ntk {
class RGBDImage;
class RGBDProcessor;
} // namespace ntk

namespace marv {

// Parameters (shared set): "processor_flags" (int bit set OR-ed into each processor's own flags),
// "min_depth" (metres, at least kMinDepthFloor), "max_depth" (metres). A change of any of the
// three drops the processors; the next frame of each kind gets one built with the new values.
class RGBDProcessorBlock : public ScannerBlock
{
public:
    // The smallest minimum depth a processor is given, metres.
    static constexpr float kMinDepthFloor = 0.00001f;

    RGBDProcessorBlock(const QString& name, ntk::ParameterSet* parameters);
    ~RGBDProcessorBlock() override;

    void parameterUpdated(const QString& name, const QVariant& value) override;

    // Processes `frame` in place with the processor of its grabber type (created when missing).
    // A frame the processor refuses (no calibration) is logged and left as it was.
    void processFrame(ntk::RGBDImage& frame);

    // The processor of a grabber type, created and configured when missing (for tests: the
    // pointer stays valid until the parameters change).
    ntk::RGBDProcessor* processorFor(const std::string& grabberType);
    int numProcessors();

protected:
    void run() override;

private:
    std::map<std::string, std::unique_ptr<ntk::RGBDProcessor>> m_processors; // m_blockMutex
};

} // namespace marv
