#pragma once

// The QML module "pad" 0.1: the framework's resource collections and native types.

class QQmlEngine;

namespace pad {

// Registers the framework's resources with the Qt resource system and its types under "pad" 0.1.
// The application constructor calls it; a test that needs the types without an application may
// call it too. Repeated calls do nothing.
void registerModule();

// Publishes what every framework document sees on `engine`: the "pad" object, the theme values
// ("scaling", "offset", "padding", "roundness", "tint") and the "gfx" image provider.
void publishFramework(QQmlEngine& engine);

} // namespace pad
