import QtQuick 2.15
import pad 0.1

// A label in a frame.
Frame {
    width: 256 * scaling
    height: 64 * scaling
    tint: Qt.rgba(0.8, 0.8, 0.8, 0)
    property alias text: label.text
    property alias font: label.font
    Box {
        anchors.fill: parent
        anchors.margins: padding
        Label {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            text: "label"
            horizontalAlignment: Text.AlignLeft
            color: Qt.rgba(0.8, 0.8, 0.8, 0.8)
            font.pixelSize: 14
            font.bold: false
        }
    }
}
