#include "base/Exception.h"

namespace bv {

exception::~exception() = default;

void throwNamedException(const std::string& name, const std::string& message)
{
    throw exception(name + ": " + message);
}

void throwBareException()
{
    throw exception("Exception");
}

} // namespace bv
