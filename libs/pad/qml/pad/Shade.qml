import QtQuick 2.15
import pad 0.1

// A tinted shade that fades out when inactive (100 ms) and back in when active again (500 ms).
Item {
    id: shade
    property color tint: "black"
    property real shading: 0.5
    property bool active: true
    property alias radius: fill.radius
    Rectangle { id: fill; anchors.fill: parent; color: shade.tint; opacity: shade.shading }
    states: State { name: "inactive"; when: !shade.active; PropertyChanges { target: shade; opacity: 0 } }
    transitions: [
        Transition { to: "inactive"; NumberAnimation { property: "opacity"; duration: 100 } },
        Transition { from: "inactive"; NumberAnimation { property: "opacity"; duration: 500 } }
    ]
}
