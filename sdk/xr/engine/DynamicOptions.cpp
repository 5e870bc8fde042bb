#include "xr/engine/DynamicOptions.h"

#include "base/options/OptionSet.h"
#include "base/options/TextTable.h"

#include <string>
#include <utility>

namespace PE {

namespace {

constexpr int kEngineOptionsKey = 1558;
constexpr int kBackEndOverlayKey = 1464;
constexpr int kTrackerOptionKey = 1465;
constexpr int kSparseVariantKey = 1559;

} // namespace

DynamicOptions::DynamicOptions(Callbacks callbacks) : m_callbacks(std::move(callbacks)) {}

bool DynamicOptions::apply(const kvjson::Json& options, bool lockCore)
{
    if (!options.isObject() || options.objectItems().empty())
        return true;

    const std::string engineKey = bv::textTableEntry(kEngineOptionsKey);
    const std::string overlayKey = bv::textTableEntry(kBackEndOverlayKey);
    const std::string trackerKey = bv::textTableEntry(kTrackerOptionKey);

    // What a refused rebuild puts back.
    kvjson::Json previousOverlay;
    std::optional<bool> previousFlag;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        previousOverlay = m_overlay;
        previousFlag = m_sparseVariantFlag;
    }
    size_t recognised = 0;
    bool rebuild = false;
    for (const auto& member : options.objectItems()) {
        if (member.first == engineKey) {
            // The one-option set binds a local flag, kept only when the member was there (an
            // absent member leaves the flag as it was).
            bool flag = false;
            bv::OptionSet dynamicOptions(std::vector<bv::Option>{
                bv::Option(bv::textTableEntry(kSparseVariantKey), "", bv::OptionValue(&flag))});
            dynamicOptions.assignFromJson(member.second);
            const std::string variantKey = bv::textTableEntry(kSparseVariantKey);
            if (member.second.isObject() && member.second.hasMember(variantKey)) {
                // Only a JSON boolean sets the flag; any other value (the JSON layer would read a
                // non-zero integer as true) reads as false.
                const kvjson::Json& value = member.second[variantKey];
                std::lock_guard<std::mutex> guard(m_mutex);
                m_sparseVariantFlag = value.isBool() && flag;
            }
            rebuild = true;
            ++recognised;
        } else if (member.first == overlayKey) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_overlay = member.second;
            rebuild = true;
            ++recognised;
        } else if (member.first == trackerKey) {
            if (m_callbacks.forwardToTracker && m_callbacks.forwardToTracker(member.second, lockCore))
                ++recognised;
        }
    }

    if (rebuild) {
        if (lockCore) {
            try {
                rebuildNow();
            } catch (...) {
                // The back end in use stays (the rebuild replaces it only once built); so do the
                // options the engine had before this call.
                std::lock_guard<std::mutex> guard(m_mutex);
                m_overlay = previousOverlay;
                m_sparseVariantFlag = previousFlag;
                throw;
            }
        } else {
            m_rebuildPending.store(true, std::memory_order_release);
        }
    }
    return recognised == options.objectItems().size();
}

void DynamicOptions::rebuildNow()
{
    if (m_callbacks.rebuildTrackingBackEnd)
        m_callbacks.rebuildTrackingBackEnd();
    // Built: these are the options of the back end in use now.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_builtOverlay = m_overlay;
    m_builtSparseVariantFlag = m_sparseVariantFlag;
}

bool DynamicOptions::takePendingRebuild() { return m_rebuildPending.exchange(false, std::memory_order_acq_rel); }

bool DynamicOptions::runPendingRebuild()
{
    if (!takePendingRebuild())
        return false;
    try {
        rebuildNow();
    } catch (...) {
        // The scheduled change was laid over the options when its frame came; refused, it goes
        // again, and the options are those of the back end that stays in use.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_overlay = m_builtOverlay;
        m_sparseVariantFlag = m_builtSparseVariantFlag;
        throw;
    }
    return true;
}

kvjson::Json DynamicOptions::backEndOverlay() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_overlay;
}

void DynamicOptions::applyTo(PontraEngineSetup& setup) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_sparseVariantFlag)
        setup.flag12 = *m_sparseVariantFlag;
}

std::optional<bool> DynamicOptions::sparseVariantFlag() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sparseVariantFlag;
}

} // namespace PE
