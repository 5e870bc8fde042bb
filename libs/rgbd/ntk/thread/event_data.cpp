/*
 * Supplies the payload base's destructor and a clone() that reports failure instead of copying.
 */
#include "event_data.h"

#include <ntk/utils/debug.h>

namespace ntk {

EventData::~EventData() = default;

Ptr<EventData> EventData::clone() const
{
    assertFailure("", "This event data type cannot be cloned.", "EventData::clone");
}

} // namespace ntk
