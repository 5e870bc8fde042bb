#include "memory_sequence.h"


namespace marvtest {

int MemorySequence::size() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return int(m_entries.size());
}

void MemorySequence::clear()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_entries.clear();
    m_frames.clear();
}

void MemorySequence::addFrame(const ntk::Ptr<ntk::RGBDImage>& frame)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    marv::RgbdSequenceEntry entry;
    entry.info = frame->info();
    entry.name = frame->frameName();
    m_entries.push_back(entry);
    m_frames.push_back(frame);
}

ntk::Ptr<ntk::RGBDImage> MemorySequence::frameByName(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return frameAt(indexOf(name));
}

ntk::Ptr<ntk::RGBDImage> MemorySequence::frameAt(int index)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (index < 0 || index >= int(m_frames.size()) || !m_frames[size_t(index)])
        return ntk::Ptr<ntk::RGBDImage>();
    ++m_loads;
    auto copy = ntk::makePtr<ntk::RGBDImage>(*m_frames[size_t(index)]);
    copy->infoRef() = m_entries[size_t(index)].info;
    return copy;
}

void MemorySequence::rewriteFrameByName(const std::string& name, const ntk::Ptr<ntk::RGBDImage>& frame)
{
    rewriteFrameAt(indexOf(name), frame);
}

void MemorySequence::rewriteFrameAt(int index, const ntk::Ptr<ntk::RGBDImage>& frame)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (index >= 0 && index < int(m_frames.size()))
        m_frames[size_t(index)] = frame;
}

void MemorySequence::setInfoByName(const std::string& name, const ntk::RGBDImageInfo& info)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const int index = indexOf(name);
    if (index >= 0)
        m_entries[size_t(index)].info = info;
}

ntk::Ptr<marv::SensorList> MemorySequence::sensors()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto list = ntk::makePtr<marv::SensorList>();
    for (const marv::RgbdSequenceEntry& entry : m_entries) {
        bool known = false;
        for (const marv::SensorDescription& sensor : *list)
            known = known || sensor.serial == entry.info.serial;
        if (!known)
            list->push_back(marv::SensorDescription(entry.info.grabberType, entry.info.serial,
                                                     ntk::Ptr<ntk::RGBDCalibration>(entry.info.calibration)));
    }
    return list;
}

void MemorySequence::setSelected(int index, bool selected)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_entries.at(size_t(index)).selected = selected;
}

void MemorySequence::forgetFrame(int index)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_frames.at(size_t(index)).reset();
}

} // namespace marvtest
