/*
 * Keeps one process-wide record of makers behind a mutex: reads copy it whole and writes replace
 * it whole.
 */
#include "tracking/inertial/WrapperFilterFactory.h"

#include <mutex>
#include <utility>

namespace bv {
namespace {

struct DefaultFactory {
    std::mutex lock;
    WrapperFilterFactory record;
};

DefaultFactory& defaultFactory()
{
    // Built once, on the first call, even when several threads arrive together.
    static DefaultFactory instance;
    return instance;
}

} // namespace

WrapperFilterFactory defaultWrapperFilterFactory()
{
    DefaultFactory& d = defaultFactory();
    std::lock_guard<std::mutex> hold(d.lock);
    return d.record;
}

void setDefaultWrapperFilterFactory(WrapperFilterFactory factory)
{
    DefaultFactory& d = defaultFactory();
    std::lock_guard<std::mutex> hold(d.lock);
    d.record = std::move(factory);
}

} // namespace bv
