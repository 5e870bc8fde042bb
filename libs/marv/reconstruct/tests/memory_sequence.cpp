/*
 * Keeps a sequence of RGB-D frames in memory, with the metadata of each frame held apart from its
 * image. m_entries and m_frames run in parallel, so an index means the same frame in both, and
 * m_mutex guards them. Frames are handed out as new image objects that carry the entry's current
 * info.
 */
#include "memory_sequence.h"

#include <QMutexLocker>

namespace marvtest {

int MemorySequence::size() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_entries.size());
}

void MemorySequence::clear()
{
    QMutexLocker lock(&m_mutex);
    m_entries.clear();
    m_frames.clear();
}

void MemorySequence::addFrame(const ntk::Ptr<ntk::RGBDImage>& frame)
{
    QMutexLocker lock(&m_mutex);
    marv::RgbdSequenceEntry entry;
    entry.info = frame->info();
    entry.name = frame->frameName();
    m_entries.push_back(entry);
    m_frames.push_back(frame);
}

ntk::Ptr<ntk::RGBDImage> MemorySequence::frameByName(const std::string& name)
{
    QMutexLocker lock(&m_mutex);
    return frameAt(indexOf(name));
}

ntk::Ptr<ntk::RGBDImage> MemorySequence::frameAt(int index)
{
    QMutexLocker lock(&m_mutex);
    // A bad index, including a negative one from a failed name lookup, and a forgotten frame both
    // give a null pointer and are not counted as loads.
    if (index < 0 || index >= int(m_frames.size()) || !m_frames[size_t(index)])
        return ntk::Ptr<ntk::RGBDImage>();
    ++m_loads;
    auto copy = ntk::makePtr<ntk::RGBDImage>(*m_frames[size_t(index)]);
    // The entry's info wins over the one stored with the image, so changes made through
    // setInfoByName show up in frames loaded later.
    copy->infoRef() = m_entries[size_t(index)].info;
    return copy;
}

void MemorySequence::rewriteFrameByName(const std::string& name, const ntk::Ptr<ntk::RGBDImage>& frame)
{
    rewriteFrameAt(indexOf(name), frame);
}

// Replaces the image only; the entry keeps its name and info. An index out of range is ignored.
void MemorySequence::rewriteFrameAt(int index, const ntk::Ptr<ntk::RGBDImage>& frame)
{
    QMutexLocker lock(&m_mutex);
    if (index >= 0 && index < int(m_frames.size()))
        m_frames[size_t(index)] = frame;
}

void MemorySequence::setInfoByName(const std::string& name, const ntk::RGBDImageInfo& info)
{
    QMutexLocker lock(&m_mutex);
    const int index = indexOf(name);
    if (index >= 0)
        m_entries[size_t(index)].info = info;
}

ntk::Ptr<marv::SensorList> MemorySequence::sensors()
{
    QMutexLocker lock(&m_mutex);
    auto list = ntk::makePtr<marv::SensorList>();
    // One description per serial: the first entry with a serial supplies the grabber type and
    // calibration, and later entries with it are skipped.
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
    QMutexLocker lock(&m_mutex);
    m_entries.at(size_t(index)).selected = selected;
}

// Drops the image but keeps the slot and its entry, so size() and the other indices do not change.
// An index out of range throws.
void MemorySequence::forgetFrame(int index)
{
    QMutexLocker lock(&m_mutex);
    m_frames.at(size_t(index)).reset();
}

} // namespace marvtest
