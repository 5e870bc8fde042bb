import QtQuick 2.15
import pad 0.1

// A list that sizes itself to its content (unless given a size).
Box {
    id: fitted
    property alias model: list.model
    property alias delegate: list.delegate
    property alias spacing: list.spacing
    property alias orientation: list.orientation
    property alias interactive: list.interactive
    property alias highlight: list.highlight
    property alias boundsBehavior: list.boundsBehavior
    property alias snapMode: list.snapMode
    property alias currentIndex: list.currentIndex
    property alias visibleArea: list.visibleArea
    readonly property alias list: list
    property int defaultSize: 64
    property int forcedWidth: 0
    property int forcedHeight: 0
    property int fontSizeHint: 14
    readonly property real preferredWidth: list.orientation === ListView.Horizontal ? list.contentWidth : defaultSize
    readonly property real preferredHeight: list.orientation === ListView.Vertical ? list.contentHeight : defaultSize
    width: forcedWidth > 0 ? forcedWidth : preferredWidth
    height: forcedHeight > 0 ? forcedHeight : preferredHeight
    onFocusChanged: if (focus) list.forceActiveFocus()
    ListView {
        id: list
        property alias fontSizeHint: fitted.fontSizeHint
        anchors.fill: parent
        orientation: ListView.Horizontal
    }
}
