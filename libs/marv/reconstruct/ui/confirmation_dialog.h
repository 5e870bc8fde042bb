#pragma once

// The blocking yes/no question that worker threads ask the user.

#include <QString>

#include <memory>

namespace vortk {

// The user interface installs a relay that shows the question on the GUI thread and returns the
// answer; worker threads call confirm and block until it is answered.
class ConfirmationDialog
{
public:
    class Relay
    {
    public:
        virtual ~Relay() = default;
        // Shows `question` and blocks until the user answers; true for yes.
        virtual bool ask(const QString& question) = 0;
    };

    // Installs the relay (null uninstalls). A relay in use stays alive until its question is
    // answered.
    static void installRelay(std::shared_ptr<Relay> relay);

    // Asks through the installed relay. Without one, logs the error "No confirmation dialog
    // instance was created." and returns false.
    static bool confirm(const QString& question);
};

} // namespace vortk
