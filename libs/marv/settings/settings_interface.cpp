/*
 * Gives the settings interface its defaulted destructor, defined out of line.
 */
#include "settings_interface.h"

namespace marv {

SettingsInterface::~SettingsInterface() = default;

} // namespace marv
