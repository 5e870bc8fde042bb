#pragma once

// marv::MultiScanner: the one scanner the application holds for its whole life. It scans nothing
// itself: it holds the current scene scanner (body, small object or room), makes a new one from
// its next scanner parameters when a new scan starts or the scene type changes, and forwards the
// controller's calls to it.

#include <marv/scan/scanner/scanner.h>

#include <mutex>

namespace marv {

// Runs on the thread that drives it (the GUI thread); its own thread only starts the current
// scanner and stops it at the end. Replacing the current scanner stops the old one first (pause,
// no controller, stop and wait) and starts the new one, with the pause switches last forwarded,
// when the multi-scanner's thread runs. Scene ids without a scanner (GpuRoomScannerId and above)
// are refused with a warning; without a current scanner the forwarded operations do nothing.
class MultiScanner : public Scanner
{
    Q_OBJECT
    Q_PROPERTY(marv::ScannerParameters* nextScannerParameters READ getNextScannerParameters WRITE
                   setNextScannerParameters)

public:
    MultiScanner();
    // Stops its thread (which stops the current scanner), then releases the current scanner.
    ~MultiScanner() override;

    // A scene scanner for `parameters.scannerId`, given the parameters and `controller`; null for
    // an id without one. "half-room" and "open-space" are room scanners with that "room-mode".
    static ntk::Ptr<Scanner> createScanner(const ScannerParameters& parameters, ScannerController* controller);

    ntk::Ptr<Scanner> currentScanner() const;

    Q_INVOKABLE marv::ScannerParameters* getNextScannerParameters() { return &m_nextParameters; }
    // Copies the values of `parameters` (never the pointer).
    Q_INVOKABLE void setNextScannerParameters(marv::ScannerParameters* parameters);

    int scannerId() const override;
    // A new scene scanner from the next parameters, with its scan in `directory`; the controller
    // hears onScanPathChanged and onNewScan.
    void newScan(const QDir& directory) override;
    void setScannerController(ScannerController* controller) override;
    void setGrabberSet(const ntk::Ptr<GrabberSet>& grabberSet) override;
    ntk::Ptr<Scan> scan() const override;
    void setScan(const ntk::Ptr<Scan>& scan) override;
    void setBoundingBox(const BoundingBox& box) override;
    void setParameters(const ScannerParameters& parameters) override;
    void setCapturePaused(bool paused) override;
    void setModelingPaused(bool paused) override;
    void reset() override;
    void finalizeModel() override;
    bool hasUnfinalizedModel() const override;
    void requestModelerUpdate() override;

    // The parameter operations act on the current scanner's set (this one's without a scanner).
    bool hasParameter(const QString& name) const override;
    void setParameter(const QString& name, const QVariant& value) override;
    QVariant getParameter(const QString& name, const QVariant& defaultValue = QVariant()) const override;
    ntk::ParameterSet* parameterSet() const override;

public slots:
    // Replaces the current scanner by one made from the next parameters, with a new scan at their
    // scanPath; emits scannerIdChanged(-1).
    void switchToNextScanner();

signals:
    void scannerIdChanged(int newScannerId);

protected:
    void run() override;

private:
    // Makes the next scanner (null, with a warning, for an id without one) after stopping and
    // releasing the current one.
    ntk::Ptr<Scanner> replaceCurrentScanner();
    void startIfRunning(const ntk::Ptr<Scanner>& scanner);

    mutable std::mutex m_currentMutex;
    ntk::Ptr<Scanner> m_current; // m_currentMutex
    ScannerParameters m_nextParameters;
    std::atomic<bool> m_running{false};
};

// Registers "MultiScanner" (not creatable) in the QML module "marv" 0.1.
void registerMultiScannerQmlType();

} // namespace marv
