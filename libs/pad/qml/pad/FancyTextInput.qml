import QtQuick 2.15
import pad 0.1

// A single-line text input in a frame.
Frame {
    id: frame
    width: 256 * scaling
    height: 64 * scaling
    tint: Qt.rgba(0.8, 0.8, 0.8, 0.8)
    property alias text: input.text
    property alias font: input.font
    property alias color: input.color
    property alias readOnly: input.readOnly
    property bool selectAllOnStartup: false
    // Positioners and texts have a padding of their own: inside them the theme's is reached here.
    readonly property real themePadding: padding
    property color defaultColor: Qt.rgba(0.8, 0.8, 0.8, 0.8)
    property color invalidColor: Qt.rgba(0.8, 0, 0, 0.8)
    MouseArea { anchors.fill: parent } // keeps clicks from the items behind
    TextInput {
        id: input
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: frame.themePadding
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: TextInput.AlignLeft
        font.pixelSize: 14
        selectByMouse: true
        color: frame.defaultColor
        text: "Input"
    }
    Component.onCompleted: if (selectAllOnStartup) input.selectAll()
}
