#include "event_listener.h"

namespace ntk {

EventListener::~EventListener() = default;

} // namespace ntk
