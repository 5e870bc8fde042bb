#pragma once

// The engine's timed option changes: a schedule file maps frame times (seconds) to options
// documents that the engine applies as dynamic options once a frame reaches their time, one per
// frame, in the order of the times.
//
// File form: a JSON object whose keys are times written as decimal numbers (the longest number at
// the key's start, leading white space skipped) and whose values are options documents, e.g.
// { "2.0": {...}, "10.0": {...} }. Entries are ordered by their parsed times, not by the key texts.

#include <json/Json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace PE {

struct ScheduledOptionChange {
    std::shared_ptr<const kvjson::Json> options;
    double time = 0.0; // seconds
};

class OptionSchedule
{
public:
    // A frame this close to an entry's time (seconds) or later applies it.
    static constexpr double kDueTolerance = 0.01;

    // Loads the file (read whole; a file that cannot be opened or is empty gives an empty
    // schedule and counts as success). See loadText.
    bool load(const std::string& path);
    // Replaces the schedule by the entries of text in ascending order of their times. False, with
    // an empty schedule, for text that is not a JSON object or an object without members; false,
    // keeping the entries before it, at the first time equal to an earlier one. A key that does
    // not start with a number (or names NaN) throws std::invalid_argument, one beyond the double
    // range std::out_of_range. The next entry is the first after every load that returns.
    bool loadText(const std::string& text);

    // The options of the next entry when it is due at frame time (|time − entry| <= 0.01 or
    // time > entry), which then counts as applied; null when none is due or none is loaded.
    std::shared_ptr<const kvjson::Json> takeDue(double frameTime);

    const std::vector<ScheduledOptionChange>& entries() const { return m_entries; }
    // Index of the next entry to apply; -1 before any load.
    int32_t nextIndex() const { return m_next; }

private:
    std::vector<ScheduledOptionChange> m_entries;
    int32_t m_next = -1;
};

} // namespace PE
