import QtQuick 2.15
import pad 0.1

// A cell of the Selector: its value as text, white while hovered or selected.
Box {
    id: cell
    readonly property bool selected: ListView.isCurrentItem
    width: label.paintedWidth + padding
    height: ListView.view ? ListView.view.height : 0
    Text {
        id: label
        anchors.centerIn: parent
        text: modelData
        color: area.containsMouse || cell.selected ? "white" : Qt.rgba(0.8, 0.8, 0.8, 0.8)
        font.pixelSize: (cell.ListView.view ? cell.ListView.view.fontSizeHint : 14) * scaling
        Behavior on color { ColorAnimation { duration: 250; easing.type: Easing.OutExpo } }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: !cell.selected
        onClicked: cell.ListView.view.currentIndex = index
    }
}
