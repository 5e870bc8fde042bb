#pragma once

// The QML module "pad" 0.1: the framework's resource collections and native types.

namespace pad {

// Registers the framework's resources with the Qt resource system and its types under "pad" 0.1.
// The application constructor calls it; a test that needs the types without an application may
// call it too. Repeated calls do nothing.
void registerModule();

} // namespace pad
