#include <KV/BVDispatchDependentObject.h>

#include "base/dispatch/GlobalDispatchQueue.h"

namespace KV {

BVDispatchDependentObject::BVDispatchDependentObject() { bv::retainDispatchSystem(); }

BVDispatchDependentObject::BVDispatchDependentObject(const BVDispatchDependentObject&)
{
    bv::retainDispatchSystem();
}

// Both objects already count as users; assignment changes nothing.
BVDispatchDependentObject& BVDispatchDependentObject::operator=(const BVDispatchDependentObject&) = default;

BVDispatchDependentObject::~BVDispatchDependentObject() { bv::releaseDispatchSystem(); }

} // namespace KV
