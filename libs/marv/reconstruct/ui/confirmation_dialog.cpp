/*
 * Keeps one relay for the whole process behind a mutex; installRelay replaces it, and confirm
 * takes a shared copy before asking.
 */
#include "confirmation_dialog.h"

#include <ntk/utils/debug.h>

#include <mutex>

namespace vortk {

namespace {

struct RelaySlot
{
    std::mutex mutex;
    std::shared_ptr<ConfirmationDialog::Relay> relay;
};

RelaySlot& relaySlot()
{
    static RelaySlot slot;
    return slot;
}

} // namespace

void ConfirmationDialog::installRelay(std::shared_ptr<Relay> relay)
{
    RelaySlot& slot = relaySlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.relay = std::move(relay);
}

bool ConfirmationDialog::confirm(const QString& question)
{
    std::shared_ptr<Relay> relay;
    {
        RelaySlot& slot = relaySlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        // Copied so that the lock ends before ask: a question left open for long blocks neither
        // installRelay nor another confirm.
        relay = slot.relay;
    }
    if (!relay) {
        ntk_log_error("No confirmation dialog instance was created.");
        return false;
    }
    return relay->ask(question);
}

} // namespace vortk
