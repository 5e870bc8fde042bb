// The registration report of loop detection.
#include "reloc/loop_closure/RegistrationReport.h"

#include "reloc/loop_closure/LoopClosureKeyframe.h"

#include <cstdio>
#include <filesystem>

std::mutex& KeyframeRegistrationBlock::lock()
{
    return m_keyframe.lock;
}

int32_t KeyframeRegistrationBlock::id() const
{
    return m_keyframe.index;
}

int32_t KeyframeRegistrationBlock::frameOffset() const
{
    return m_keyframe.creationFrame;
}

int32_t KeyframeRegistrationBlock::frameCount() const
{
    return int32_t(m_keyframe.posedFrames.size());
}

void RegistrationReport::open(const std::string& directory)
{
    m_directory = directory;
    // Opening a file stream that is already open fails, so a previous report is closed first.
    if (m_file.is_open())
        m_file.close();
    // Error flags left from an earlier report would otherwise outlast the reopening.
    m_file.clear();
    m_file.open(std::filesystem::path(directory) / kFileName, std::ios::out | std::ios::trunc);
    if (m_file.is_open())
        m_file.clear();
    else
        m_file.setstate(std::ios::failbit);
}

const char* RegistrationReport::methodName(int32_t method)
{
    switch (method) {
    case 0:
        return "ICP";
    case 1:
        return "feature-based";
    default:
        return "";
    }
}

void RegistrationReport::logRegistration(int32_t method, bool succeeded, RegistrationBlock& target,
                                         RegistrationBlock& source)
{
    // The values are copied out under the locks and written after their release, so neither block
    // stays locked during file output.
    int32_t targetId, targetOffset, sourceId, sourceOffset, sourceCount;
    {
        // Target first, then source; a block registered against itself is locked once.
        std::lock_guard<std::mutex> targetLock(target.lock());
        // Deferred, because locking a std::mutex twice from one thread is undefined behaviour; the
        // addresses are compared first.
        std::unique_lock<std::mutex> sourceLock(source.lock(), std::defer_lock);
        if (&source.lock() != &target.lock())
            sourceLock.lock();
        targetId = target.id();
        targetOffset = target.frameOffset();
        sourceId = source.id();
        sourceOffset = source.frameOffset();
        sourceCount = source.frameCount();
    }
    // With a creation frame of 120 and 5 posed frames this is 125.
    const int32_t sourceFrame = sourceCount + sourceOffset;
    // A new block takes precedence over a new frame, so at most one rule is written. Both
    // remembered values start at 0, so a first source with id 0 gets no block rule.
    if (sourceId != m_lastSourceBlock)
        m_file << kBlockRule;
    else if (sourceFrame != m_lastSourceFrame)
        m_file << kFrameRule;
    char line[160];
    std::snprintf(line, sizeof line, "Register #%d[VB%d] to #%d[VB%d] %s (%s)", sourceFrame, sourceId, targetOffset,
                  targetId, succeeded ? "succeeded" : "failed", methodName(method));
    // std::endl flushes, so the line reaches the file even if the program stops soon after.
    m_file << line << std::endl;
    m_lastSourceBlock = sourceId;
    m_lastSourceFrame = sourceFrame;
}
