import QtQuick 2.15

// Contents a page does not show at once: built when first `needed` or, before that, when the
// application sets `building` (the application finds them by their object name). `built` turns
// true once they are built, or failed to build.
Loader {
    objectName: "deferredContents"
    property bool building: false
    property bool needed: false
    default property Component contents
    readonly property bool built: status === Loader.Ready || status === Loader.Error
    active: needed || building
    sourceComponent: contents
}
