#pragma once

// The blocking yes/no question that worker threads ask the user, and notices shown in a message
// box from any thread. The program installs the
// dialog once on the GUI thread; a worker calling confirm waits until the user has answered a
// message box there.

#include <QObject>
#include <QString>

#include <memory>

namespace vortk {

class ConfirmationDialog : public QObject
{
    Q_OBJECT

public:
    // Something other than the message box that answers questions (a scripted answerer in tests,
    // a front end without widgets). While one is installed it answers in place of the box.
    class Relay
    {
    public:
        virtual ~Relay() = default;
        // Shows `question` and blocks until it is answered; true for yes.
        virtual bool ask(const QString& question) = 0;
        // Shows a notice that needs no answer (see inform); returns at once. The default writes
        // it to the log.
        virtual void tell(const QString& title, const QString& text);
    };

    // Creates the process-wide instance on the calling thread (the GUI thread); later calls do
    // nothing.
    static void install();

    // Deletes the installed instance, so that confirm and inform behave again as before install
    // (the program keeps its instance to the end; tests that check the uninstalled behaviour
    // start from here). Call it on the instance's thread, while no question is pending.
    static void uninstall();

    // Installs a relay (null uninstalls). A relay in use stays alive until its question is
    // answered.
    static void installRelay(std::shared_ptr<Relay> relay);

    // Asks the user and returns true for Yes, false for Cancel or a closed box. From a worker
    // thread it blocks until the GUI thread has the answer; on the GUI thread it asks directly.
    // Without an installed dialog or relay, logs "No confirmation dialog instance was created."
    // and returns false.
    static bool confirm(const QString& question);

    // Shows `text` in a message box titled `title` (a warning box when `warning`) on the GUI
    // thread and returns at once; the box stays until the user closes it. Any thread. Without an
    // installed dialog or relay, the text goes to the log as an error line.
    static void inform(const QString& title, const QString& text, bool warning = false);

signals:
    void needConfirmation(QString text, bool* wasOk);

private slots:
    void getConfirmation(QString text, bool* wasOk);
    void showNotice(const QString& title, const QString& text, bool warning);

private:
    ConfirmationDialog() = default;
};

} // namespace vortk
