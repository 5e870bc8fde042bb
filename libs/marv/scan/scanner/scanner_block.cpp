/*
 * Hands the name and parameter set to the base classes and stops the thread on destruction.
 */
#include "scanner_block.h"

namespace marv {

ScannerBlock::ScannerBlock(const QString& name, ntk::ParameterSet* parameters)
    : ntk::EventProcessingBlockInOwnThread(name), ntk::ParameterSetManager(parameters)
{
}

ScannerBlock::~ScannerBlock()
{
    stopAndWait();
}

} // namespace marv
