#pragma once

// A recorded sequence held in memory, for tests that replay sequences without touching the disk.

#include <marv/scan/rgbd_sequence.h>

#include <vector>

namespace marvtest {

class MemorySequence : public marv::RgbdSequence
{
public:
    int size() const override;
    void clear() override;
    // Keeps the frame (shared) and appends its entry (selected).
    void addFrame(const ntk::Ptr<ntk::RGBDImage>& frame) override;
    // A deep copy of the frame carrying the entry's info; null when absent or forgotten.
    ntk::Ptr<ntk::RGBDImage> frameByName(const std::string& name) override;
    ntk::Ptr<ntk::RGBDImage> frameAt(int index) override;
    void rewriteFrameByName(const std::string& name, const ntk::Ptr<ntk::RGBDImage>& frame) override;
    void rewriteFrameAt(int index, const ntk::Ptr<ntk::RGBDImage>& frame) override;
    void setInfoByName(const std::string& name, const ntk::RGBDImageInfo& info) override;
    ntk::Ptr<marv::SensorList> sensors() override;
    bool flush() override { return true; }

    // Test controls: the entry's selection flag, and dropping a frame's pixels (it no longer loads).
    void setSelected(int index, bool selected);
    void forgetFrame(int index);
    // Number of frames loaded so far.
    int loads() const { return m_loads; }

private:
    std::vector<ntk::Ptr<ntk::RGBDImage>> m_frames;
    int m_loads = 0;
};

} // namespace marvtest
