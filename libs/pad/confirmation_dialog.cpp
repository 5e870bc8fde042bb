/*
 * Routes a question or notice from any thread to the first receiver available: an installed relay,
 * else the message box on the dialog's thread, else the log. confirm() holds a worker through a
 * blocking queued signal, while inform() queues its box and returns. The relay pointer is guarded
 * by a mutex and the dialog pointer is atomic, because workers read both.
 */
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

std::shared_ptr<ConfirmationDialog::Relay> installedRelay()
{
    RelaySlot& slot = relaySlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The copy keeps the relay alive for the caller, and the lock is released before ask() blocks,
    // so installing another relay never waits for an answer.
    return slot.relay;
}

} // namespace

void ConfirmationDialog::Relay::tell(const QString& title, const QString& text)
{
    ntk_log_info("%s: %s", qPrintable(title), qPrintable(text));
}

void ConfirmationDialog::install()
{
    if (g_instance.load())
        return;
    auto* dialog = new ConfirmationDialog; // kept to the end of the process
    connect(dialog, &ConfirmationDialog::needConfirmation, dialog,
            &ConfirmationDialog::getConfirmation, Qt::BlockingQueuedConnection);
    // Published only after connecting, so no worker can emit a question that nobody receives.
    g_instance.store(dialog);
}

void ConfirmationDialog::uninstall()
{
    // The pointer is cleared before the delete, so new callers find no dialog.
    delete g_instance.exchange(nullptr);
}

void ConfirmationDialog::installRelay(std::shared_ptr<Relay> relay)
{
    RelaySlot& slot = relaySlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.relay = std::move(relay);
}

bool ConfirmationDialog::confirm(const QString& question)
{
    if (const std::shared_ptr<Relay> relay = installedRelay())
        return relay->ask(question);

    ConfirmationDialog* dialog = g_instance.load();
    if (!dialog) {
        ntk_log_error("No confirmation dialog instance was created.");
        return false;
    }
    // The dialog writes its answer into this stack variable, which stays valid because the emit
    // returns only after the slot has run.
    bool wasOk = false;
    if (QThread::currentThread() == dialog->thread())
        dialog->getConfirmation(question, &wasOk); // a blocking call to ourselves would never return
    else
        emit dialog->needConfirmation(question, &wasOk);
    return wasOk;
}

void ConfirmationDialog::inform(const QString& title, const QString& text, bool warning)
{
    if (const std::shared_ptr<Relay> relay = installedRelay())
        return relay->tell(title, text);
    ConfirmationDialog* dialog = g_instance.load();
    if (!dialog) {
        ntk_log_error("%s: %s", qPrintable(title), qPrintable(text));
        return;
    }
    // Queued also on the GUI thread: the caller (a hub delivery, say) never waits for the box.
    QMetaObject::invokeMethod(dialog, [dialog, title, text, warning] { dialog->showNotice(title, text, warning); },
                              Qt::QueuedConnection);
}

void ConfirmationDialog::showNotice(const QString& title, const QString& text, bool warning)
{
    // On the heap because show() returns at once; WA_DeleteOnClose frees the box later.
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, title, text,
                                QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void ConfirmationDialog::getConfirmation(QString text, bool* wasOk)
{
    QMessageBox box(QMessageBox::Warning, "Confirmation required", text,
                    QMessageBox::Yes | QMessageBox::Cancel);
    // Cancel is the default, so pressing Enter by habit does not confirm.
    box.setDefaultButton(QMessageBox::Cancel);
    *wasOk = box.exec() == QMessageBox::Yes;
}

} // namespace vortk
