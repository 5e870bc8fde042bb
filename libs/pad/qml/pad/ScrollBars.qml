import QtQuick 2.15
import pad 0.1

// Horizontal and vertical scroll bars laid over a flickable that fills the same parent.
Box {
    id: bars
    property int size: 24 * scaling
    property Flickable flickable
    property alias horizontal: horizontalBar
    property alias vertical: verticalBar

    function temporarilyShow() { horizontalBar.temporarilyShow(); verticalBar.temporarilyShow() }
    function temporarilyHide() { horizontalBar.temporarilyHide(); verticalBar.temporarilyHide() }
    onWidthChanged: temporarilyHide()
    onHeightChanged: temporarilyHide()
    Component.onCompleted: if (flickable) flickable.boundsBehavior = Flickable.StopAtBounds

    ScrollBar {
        id: horizontalBar
        flickable: bars.flickable
        orientation: Qt.Horizontal
        x: bars.flickable ? bars.mapFromItem(bars.flickable.parent, bars.flickable.x, 0).x + padding : padding
        y: bars.flickable ? bars.mapFromItem(bars.flickable.parent, 0, bars.flickable.y + bars.flickable.height).y - height - padding : 0
        width: bars.width - 2 * padding - (verticalBar.useful ? bars.size + padding : 0)
        height: bars.size
    }
    ScrollBar {
        id: verticalBar
        flickable: bars.flickable
        orientation: Qt.Vertical
        x: bars.flickable ? bars.mapFromItem(bars.flickable.parent, bars.flickable.x + bars.flickable.width, 0).x - width - padding : 0
        y: bars.flickable ? bars.mapFromItem(bars.flickable.parent, 0, bars.flickable.y).y + padding : padding
        width: bars.size
        height: bars.height - 2 * padding - (horizontalBar.useful ? bars.size + padding : 0)
    }
}
