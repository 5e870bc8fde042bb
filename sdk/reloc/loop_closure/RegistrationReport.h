#pragma once

// The plain-text report "log.txt" of the frame-to-block registrations that loop detection
// attempts: one line per registration, grouped by rule lines where a new source block or a new
// source frame begins. Its owner calls it from one thread at a time.

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

struct LoopClosureKeyframe;

// What the report reads of a block of consecutive frames: read under the block's lock.
class RegistrationBlock
{
public:
    virtual ~RegistrationBlock() = default;
    virtual std::mutex& lock() = 0;
    virtual int32_t id() const = 0;
    // The number of the block's first frame.
    virtual int32_t frameOffset() const = 0;
    virtual int32_t frameCount() const = 0;
};

// A loop-closure keyframe as a block: its index, its creation frame and its posed-frame count.
class KeyframeRegistrationBlock : public RegistrationBlock
{
public:
    explicit KeyframeRegistrationBlock(LoopClosureKeyframe& keyframe) : m_keyframe(keyframe) {}
    std::mutex& lock() override;
    int32_t id() const override;
    int32_t frameOffset() const override;
    int32_t frameCount() const override;

private:
    LoopClosureKeyframe& m_keyframe;
};

class RegistrationReport
{
public:
    static constexpr const char* kFileName = "log.txt";
    static constexpr const char* kBlockRule = "\n===================================================\n";
    static constexpr const char* kFrameRule = "---------------------------------------------------\n";

    // Opens "<directory>/log.txt" for writing, truncating it. A file that cannot be opened leaves
    // the stream failed: later registrations are silently ignored.
    void open(const std::string& directory);
    bool isOpen() const { return m_file.is_open() && m_file.good(); }

    // Writes the rule line (a new source block: "=", a new source frame: "-") and the line of
    // one registration of source's newest frame against target. method: 0 ICP, 1 feature-based.
    void logRegistration(int32_t method, bool succeeded, RegistrationBlock& target, RegistrationBlock& source);

    // The method's name in the report; empty for an unknown method.
    static const char* methodName(int32_t method);

private:
    int32_t m_lastSourceBlock = 0;
    int32_t m_lastSourceFrame = 0;
    std::string m_directory;
    std::ofstream m_file;
};
