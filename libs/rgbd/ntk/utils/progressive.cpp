/*
 * Turns a progress report made of UTF-8 C strings into the signal of the embedded ProgressiveImpl,
 * passing the value on unchanged.
 */
#include "progressive.h"

namespace ntk {

ProgressiveImpl::~ProgressiveImpl() = default;

Progressive::~Progressive() = default;

void Progressive::reportProgress(const char* step, float value, const char* message)
{
    emit m_progressive.progressChanged(step ? QString::fromUtf8(step) : QString(), value,
                                       message ? QString::fromUtf8(message) : QString());
}

} // namespace ntk
