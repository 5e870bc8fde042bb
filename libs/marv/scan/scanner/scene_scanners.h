#pragma once

// The scene scanners: generic SLAM scanners that differ in how a new scan turns the scan settings
// into the reconstruction settings, the depth range and the scanning box, in the scanner kind
// they report and in the sensors' near mode.

#include <marv/scan/scanner/generic_slam_scanner.h>

namespace marv {

class ReconstructorFactoryParams;

// Shared preset steps: reconstruction settings, depth range, box, vertical placement.
class SceneScanner : public GenericSLAMScanner
{
public:
    using GenericSLAMScanner::GenericSLAMScanner;

protected:
    // The reconstruction settings of the scene `sceneType` from the scan settings.
    void fillReconstructionParameters(ReconstructorFactoryParams& params, const QString& sceneType) const;
    // Replaces unset depths by the scene's, writes them back into the settings and into the
    // shared "min_depth" / "max_depth"; returns the minimum depth.
    float applyDepthRange(float defaultMin, float defaultMax, bool raiseMaxTo);
    // Places the box along y by the scan's stored vertical centre or, with `useParameter`, by the
    // settings' one, which the scan then stores.
    void placeVertically(BoundingBox& box, bool useParameter);
    void createReconstructor(const ReconstructorFactoryParams& params);
};

class BodyScanner : public SceneScanner
{
public:
    // Near and far depth of a body scan, metres: the far one is at least kMaxDepth.
    static constexpr float kMinDepth = 0.4f;
    static constexpr float kMaxDepth = 2.0f;

    BodyScanner();
    ~BodyScanner() override;
    int scannerId() const override { return ScannerParameters::BodyScannerId; }
    void newScan(const QDir& directory) override;
    void configureGrabbers() override;
};

class SmallObjectScanner : public SceneScanner
{
public:
    static constexpr float kMinDepth = 0.4f;
    static constexpr float kMaxDepth = 1.2f;

    SmallObjectScanner();
    ~SmallObjectScanner() override;
    int scannerId() const override { return ScannerParameters::SmallObjectScannerId; }
    void newScan(const QDir& directory) override;
    void configureGrabbers() override;
};

// The scanner parameter "room-mode" ("half-room", "open-space" or nothing) selects the variant.
class RoomScanner : public SceneScanner
{
public:
    static constexpr float kMinDepth = 0.5f;
    static constexpr float kMaxDepth = 5.0f;
    // Half-room boxes put the camera this fraction of the box depth from the far face.
    static constexpr float kHalfRoomDepthFraction = 0.8f;
    // Box sizes (metres) of a room scan that neither the parameters nor the scan give a size:
    // the fusion volume takes the box's size and cannot be empty.
    static constexpr float kDefaultRoomWidth = 4.0f;
    static constexpr float kDefaultRoomHeight = 3.0f;
    static constexpr float kDefaultRoomDepth = 4.0f;

    RoomScanner();
    ~RoomScanner() override;
    int scannerId() const override;
    void newScan(const QDir& directory) override;
    void configureGrabbers() override;

private:
    QString roomMode() const;
};

} // namespace marv
