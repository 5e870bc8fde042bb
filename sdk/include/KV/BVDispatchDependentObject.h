#pragma once

#include <KV/Export.h>

namespace KV {

// Base of every library object that needs the library's process-wide worker queue: the first
// such object alive starts the queue, the last one destroyed stops it (after its queued work has
// run). A later object starts it again.
class KV_EXPORT BVDispatchDependentObject
{
public:
    BVDispatchDependentObject();
    // A copy is one more dependent object.
    BVDispatchDependentObject(const BVDispatchDependentObject&);
    BVDispatchDependentObject& operator=(const BVDispatchDependentObject&);
    virtual ~BVDispatchDependentObject();
};

} // namespace KV
