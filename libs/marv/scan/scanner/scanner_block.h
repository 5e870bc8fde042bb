#pragma once

// marv::ScannerBlock: the base of the four stage threads of the live scanning pipeline (frame
// synchronizer, RGB-D processor, SLAM modeler, mesh generator).

#include <ntk/thread/event_processing_block.h>
#include <ntk/utils/parameter_set_manager.h>
#include <ntk/utils/progressive.h>

#include <mutex>

namespace marv {

// A named block thread with its listener (one pending event per sender), its broadcaster and its
// events-per-second meter, working from the scanner's parameter set, which the scanner and its
// blocks share: every block is told of every change. The recursive block mutex serialises the
// block's state between its own thread and the setters other threads call.
class ScannerBlock : public ntk::EventProcessingBlockInOwnThread,
                     public ntk::ParameterSetManager,
                     public ntk::Progressive
{
public:
    // `parameters` (allocated with new, shared with the other managers of the set) is adopted as
    // ntk::ParameterSetManager does. The thread is not started.
    ScannerBlock(const QString& name, ntk::ParameterSet* parameters);
    // Stops the thread when it still runs.
    ~ScannerBlock() override;

protected:
    std::recursive_mutex m_blockMutex;
};

} // namespace marv
