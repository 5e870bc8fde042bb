import QtQuick 2.15
import pad 0.1

// Engraved text: the text over an outlined copy in a darker shadow colour.
Box {
    id: pressed
    property color color: "#222"
    property color shadowColor: Qt.darker(color, 8)
    property string text: "Text"
    property font font: Qt.font({ pointSize: 48 })
    width: face.paintedWidth + 2
    height: face.paintedHeight + 2
    Text {
        anchors.centerIn: parent
        text: pressed.text
        font: pressed.font
        horizontalAlignment: Text.AlignHCenter
        style: Text.Outline
        color: pad.colorWithMultipliedAlpha(pressed.shadowColor, 0.5)
        styleColor: pad.colorWithMultipliedAlpha(pressed.shadowColor, 0.5)
    }
    Text {
        id: face
        anchors.centerIn: parent
        text: pressed.text
        font: pressed.font
        horizontalAlignment: Text.AlignHCenter
        color: pressed.color
    }
}
