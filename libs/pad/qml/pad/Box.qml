import QtQuick 2.15
import pad 0.1

// The base of almost every component: an item that shows a debug overlay when the application
// runs with debugging on (decided once, when it is created).
Item {
    id: box
    Component.onCompleted: if (debugging) debugOverlay.createObject(box)
    Component { id: debugOverlay; Debug { anchors.fill: parent } }
}
