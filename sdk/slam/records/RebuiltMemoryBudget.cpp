/*
 * Keeps a per-thread chain of budgets: construction installs the new one, destruction puts back
 * the one before, and requests charge the innermost alone. Budgets must therefore end in reverse
 * order of creation, on their own thread.
 */
#include "slam/records/RebuiltMemoryBudget.h"

#include <limits>

namespace bv {
namespace slam {

namespace {

thread_local RebuiltMemoryBudget* t_budget = nullptr;

} // namespace

uint64_t RebuiltMemoryBudget::forStoredBytes(uint64_t storedBytes)
{
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Dividing first keeps the product from wrapping; 1000 stored bytes give 33554432 + 256000 =
    // 33810432.
    if (storedBytes > (kMax - kAllowanceBytes) / kBytesPerStoredByte)
        return kMax;
    return kAllowanceBytes + storedBytes * kBytesPerStoredByte;
}

RebuiltMemoryBudget::RebuiltMemoryBudget(uint64_t limit) : m_limit(limit), m_outer(t_budget)
{
    t_budget = this;
}

RebuiltMemoryBudget::~RebuiltMemoryBudget() { t_budget = m_outer; }

bool RebuiltMemoryBudget::take(uint64_t bytes)
{
    RebuiltMemoryBudget* budget = t_budget;
    if (!budget)
        return true;
    // Spending never passes the limit, so this subtraction cannot wrap, while adding bytes to
    // m_spent could.
    if (bytes > budget->m_limit - budget->m_spent) {
        budget->m_exceeded = true;
        return false;
    }
    budget->m_spent += bytes;
    return true;
}

} // namespace slam
} // namespace bv
