import QtQuick 2.15
import pad 0.1

// A rectangle rounded by the theme's roundness, at most half its smaller side.
Rectangle {
    id: rect
    color: "#00000000"
    radius: Math.min(width / 2, height / 2, roundness)
    Component.onCompleted: if (debugging) debugOverlay.createObject(rect)
    Component { id: debugOverlay; Debug { anchors.fill: parent } }
}
