// The two public option records that hold one choice (a tracker type, a placement strategy):
// the same construction, test and assignments, −1 standing for no choice.

#include <KV/CameraPoseInitializer.h>
#include <KV/DenseTracker.h>

namespace {

constexpr int kNoChoice = -1;

bool isChosen(int choice) { return choice != kNoChoice; }

} // namespace

namespace KV {

DenseTrackerOptions::DenseTrackerOptions() : trackerType(kNoChoice) {}
DenseTrackerOptions::DenseTrackerOptions(const DenseTrackerOptions& other) = default;
DenseTrackerOptions::DenseTrackerOptions(DenseTrackerOptions&& other) noexcept = default;
DenseTrackerOptions& DenseTrackerOptions::operator=(const DenseTrackerOptions& other) = default;
DenseTrackerOptions& DenseTrackerOptions::operator=(DenseTrackerOptions&& other) noexcept = default;
bool DenseTrackerOptions::isValid() const { return isChosen(trackerType); }

CameraPoseInitializerOptions::CameraPoseInitializerOptions() : strategy(kNoChoice) {}
CameraPoseInitializerOptions::CameraPoseInitializerOptions(const CameraPoseInitializerOptions& other) = default;
CameraPoseInitializerOptions::CameraPoseInitializerOptions(CameraPoseInitializerOptions&& other) noexcept = default;
CameraPoseInitializerOptions&
CameraPoseInitializerOptions::operator=(const CameraPoseInitializerOptions& other) = default;
CameraPoseInitializerOptions&
CameraPoseInitializerOptions::operator=(CameraPoseInitializerOptions&& other) noexcept = default;
bool CameraPoseInitializerOptions::isValid() const { return isChosen(strategy); }

} // namespace KV
