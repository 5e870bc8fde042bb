import QtQuick 2.15
import pad 0.1

// A strip that hints that a list goes on and scrolls it when clicked; it darkens towards the
// list's edge and shows an arrow while hovered.
Box {
    id: ellipsis
    height: 16 * scaling
    property string direction: 'down'
    property color tint: "black"
    property real brightness: 0.8
    readonly property real shownBrightness: area.containsMouse ? 1 : brightness
    readonly property bool up: direction === 'up'
    signal clicked()
    Rect {
        anchors.fill: parent
        radius: 0
        gradient: Gradient {
            GradientStop { position: ellipsis.up ? 1 : 0; color: pad.colorWithAlpha(ellipsis.tint, 0) }
            GradientStop { position: ellipsis.up ? 0.75 : 0.25; color: pad.colorWithAlpha(ellipsis.tint, 0.3 * ellipsis.shownBrightness) }
            GradientStop { position: ellipsis.up ? 0.25 : 0.75; color: pad.colorWithAlpha(ellipsis.tint, 0.7 * ellipsis.shownBrightness) }
            GradientStop { position: ellipsis.up ? 0 : 1; color: pad.colorWithAlpha(ellipsis.tint, 0.9 * ellipsis.shownBrightness) }
        }
    }
    Image {
        id: picture
        objectName: "picture"
        anchors.centerIn: parent
        height: 16 * scaling
        fillMode: Image.PreserveAspectFit
        opacity: 0.8
        sourceSize.height: height
        source: area.containsMouse ? "image://gfx/pad/" + ellipsis.direction + ".svg" : "image://gfx/pad/ellipsis.svg"
    }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: ellipsis.clicked() }
}
