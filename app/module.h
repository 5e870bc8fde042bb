#pragma once

// The QML module "marv" 0.1: the application's native types (HubImage, SceneItem, Mesh,
// ScannerParameters and ScannerId, MultiScanner, and the controller, settings and statistics
// objects that the application publishes).

class QQmlEngine;

namespace marv {

// Registers the types once; later calls do nothing. Call it before loading a document that
// imports "marv" (the framework's MultiTab and HubImageFrame do).
void registerQmlModule();

} // namespace marv
