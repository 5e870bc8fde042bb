import QtQuick 2.15
import pad 0.1

// A box with a front and a back, turned about its vertical axis when flipped. (Its `front` and
// `back` take children, so the flipable is inside rather than the root: a flipable's own front
// and back are single items.)
Item {
    id: flipBox
    property alias front: frontBox.data
    property alias back: backBox.data
    property bool flipped: false
    property int margins: 0
    readonly property alias angle: turn.angle
    Flipable {
        anchors.fill: parent
        front: Box { id: frontBox; anchors.fill: parent; anchors.margins: flipBox.margins }
        back: Box { id: backBox; anchors.fill: parent; anchors.margins: flipBox.margins }
        transform: Rotation {
            id: turn
            origin.x: flipBox.width / 2
            origin.y: flipBox.height / 2
            axis { x: 0; y: 1; z: 0 }
            angle: 0
        }
    }
    states: State { name: "back"; when: flipBox.flipped; PropertyChanges { target: turn; angle: 180 } }
}
