#include "xr/engine/OptionSchedule.h"

#include "base/Paths.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace PE {

namespace {

// The time of a key: std::stod's reading (leading white space skipped, longest number at the
// start), which throws std::invalid_argument or std::out_of_range. NaN counts as no number,
// since it could never come due and would break the ordering.
double keyTime(const std::string& key)
{
    const double time = std::stod(key);
    if (std::isnan(time))
        throw std::invalid_argument("stod");
    return time;
}

} // namespace

bool OptionSchedule::load(const std::string& path)
{
    return loadText(bv::readWholeFile(path));
}

bool OptionSchedule::loadText(const std::string& text)
{
    m_entries.clear();
    m_next = 0;
    if (text.empty())
        return true;
    std::string error;
    const kvjson::Json document = kvjson::Json::parse(text, error);
    if (!document.isObject() || document.objectItems().empty())
        return false;

    std::vector<ScheduledOptionChange> entries;
    entries.reserve(document.objectItems().size());
    for (const auto& member : document.objectItems())
        entries.push_back({std::make_shared<const kvjson::Json>(member.second), keyTime(member.first)});
    // Stable, so that of two keys with one time the one first in key order is kept.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ScheduledOptionChange& a, const ScheduledOptionChange& b) { return a.time < b.time; });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && !(entries[i].time > entries[i - 1].time))
            return false;
        m_entries.push_back(std::move(entries[i]));
    }
    return true;
}

std::shared_ptr<const kvjson::Json> OptionSchedule::takeDue(double frameTime)
{
    if (m_next < 0 || size_t(m_next) >= m_entries.size())
        return nullptr;
    const ScheduledOptionChange& next = m_entries[size_t(m_next)];
    if (!(std::fabs(frameTime - next.time) <= kDueTolerance || frameTime > next.time))
        return nullptr;
    ++m_next;
    return next.options;
}

} // namespace PE
