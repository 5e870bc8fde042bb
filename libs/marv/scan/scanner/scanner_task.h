#pragma once

// marv::ScannerTask: one command to the live scanner ("finalize", "new scan", "pause", "stop",
// "reset"), run in turn with the scan tasks.

#include <marv/scan/scanner/task.h>

namespace marv {

class Scanner;

// What the scanner commands need of the application: starting a new scan goes through the user
// interface, which then drives the controller.
class ApplicationCommands
{
public:
    virtual ~ApplicationCommands();
    virtual void requestNewScan() = 0;

    // The application's instance (not owned; null until the application registers itself).
    static ApplicationCommands* instance();
    static void setInstance(ApplicationCommands* application);
};

// The command is the parameter "action", compared exactly; any other text does nothing.
class ScannerTask : public Task
{
public:
    explicit ScannerTask(const ntk::Ptr<Scanner>& scanner);
    ~ScannerTask() override;

    int type() const override { return ScannerType; }
    void run(const TaskPtr& self) override;

private:
    // At a recording's stop: waits for the frames still being written and tells the user (hub
    // error) how many the scan holds when some could not be written.
    void reportUnwrittenFrames();

    ntk::Ptr<Scanner> m_scanner;
};

} // namespace marv
