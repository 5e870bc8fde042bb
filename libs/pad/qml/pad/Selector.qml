import QtQuick 2.15
import pad 0.1

// A horizontal choice of strings.
Frame {
    id: selector
    property var values: []
    readonly property string selected: currentIndex >= 0 && currentIndex < values.length ? values[currentIndex] : ""
    property alias currentIndex: list.currentIndex
    property int forcedWidth: -1
    property int forcedHeight: -1
    property int fontSizeHint: 14
    width: list.width + padding / 2
    height: 64
    opacity: enabled ? 1 : 0.5
    FittedList {
        id: list
        anchors.centerIn: parent
        height: selector.height - padding / 2
        forcedHeight: selector.height - padding / 2
        model: selector.values
        delegate: SelectorCell {}
        orientation: ListView.Horizontal
        spacing: padding / 2
        snapMode: ListView.SnapToItem
        boundsBehavior: Flickable.StopAtBounds
        interactive: list.list.contentWidth > list.width
        fontSizeHint: selector.fontSizeHint
        focus: true
        highlight: Frame {
            tint: "dodgerblue"
            anchors.margins: 1
            shading: highlightArea.containsMouse ? 0.5 : 0.25
            MouseArea { id: highlightArea; anchors.fill: parent; hoverEnabled: true; acceptedButtons: Qt.NoButton }
        }
    }
}
