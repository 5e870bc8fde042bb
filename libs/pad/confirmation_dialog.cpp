#include "confirmation_dialog.h"

#include <ntk/utils/debug.h>

#include <QMessageBox>
#include <QThread>

#include <atomic>
#include <mutex>

namespace vortk {

namespace {

std::atomic<ConfirmationDialog*> g_instance{nullptr};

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

void ConfirmationDialog::install()
{
    if (g_instance.load())
        return;
    auto* dialog = new ConfirmationDialog; // kept to the end of the process
    connect(dialog, &ConfirmationDialog::needConfirmation, dialog,
            &ConfirmationDialog::getConfirmation, Qt::BlockingQueuedConnection);
    g_instance.store(dialog);
}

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
        relay = slot.relay;
    }
    if (relay)
        return relay->ask(question);

    ConfirmationDialog* dialog = g_instance.load();
    if (!dialog) {
        ntk_log_error("No confirmation dialog instance was created.");
        return false;
    }
    bool wasOk = false;
    if (QThread::currentThread() == dialog->thread())
        dialog->getConfirmation(question, &wasOk); // a blocking call to ourselves would never return
    else
        emit dialog->needConfirmation(question, &wasOk);
    return wasOk;
}

void ConfirmationDialog::getConfirmation(QString text, bool* wasOk)
{
    QMessageBox box(QMessageBox::Warning, "Confirmation required", text,
                    QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
    *wasOk = box.exec() == QMessageBox::Yes;
}

} // namespace vortk
