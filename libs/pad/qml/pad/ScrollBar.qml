import QtQuick 2.15
import pad 0.1

// One scroll bar of a flickable: a track and a handle that shows the visible part of the content
// and scrolls it when dragged; it shows while active and, with autohide, hides 750 ms after.
Box {
    id: bar
    clip: true
    property Flickable flickable
    property int orientation: Qt.Vertical
    property bool autohide: flickable ? flickable.interactive : false
    property bool shown: false
    property bool active: false
    readonly property bool vertical: orientation === Qt.Vertical
    readonly property real position: !flickable ? 0 : (vertical ? flickable.visibleArea.yPosition : flickable.visibleArea.xPosition)
    readonly property real pageSize: !flickable ? 1 : (vertical ? flickable.visibleArea.heightRatio : flickable.visibleArea.widthRatio)
    readonly property bool useful: pageSize < 1
    property real dragPosition: 0

    function temporarilyHide() { shown = false; showTimer.restart() }
    function temporarilyShow() { shown = true; hideShortTimer.restart() }

    opacity: shown && useful ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 100; easing.type: Easing.OutExpo } }

    onPageSizeChanged: if (debugging) console.log("PAGESIZE:", pageSize)
    onDragPositionChanged: {
        if (!flickable || !handleArea.drag.active)
            return
        if (vertical)
            flickable.contentY = dragPosition * flickable.contentHeight
        else
            flickable.contentX = dragPosition * flickable.contentWidth
    }
    onActiveChanged: {
        if (!autohide)
            return
        if (active)
            shown = true
        else
            hideTimer.restart()
    }

    Timer { id: hideTimer; interval: 750; onTriggered: bar.shown = false }
    Timer { id: showTimer; interval: 100; onTriggered: if (!bar.autohide) bar.shown = true }
    Timer { id: hideShortTimer; interval: 100; onTriggered: bar.shown = false }

    Frame {
        id: track
        anchors.fill: parent
        radius: 2 + handle.radius
        clip: true
        shading: 0.75
        outlineOpacity: 0.25
        MouseArea { id: trackArea; anchors.fill: parent; hoverEnabled: true; acceptedButtons: Qt.NoButton }
    }
    Rect {
        id: handle
        objectName: "handle"
        color: "#30FFFFFF"
        border.width: 1
        border.color: "#D0000000"
        smooth: true
        radius: (bar.vertical ? width : height) / 2
        opacity: bar.active ? 1 : 0.5
        Behavior on opacity { NumberAnimation { duration: 250; easing.type: Easing.InOutExpo } }
        x: bar.vertical ? -0.5 : track.width * bar.position
        y: bar.vertical ? track.height * bar.position : -0.5
        width: bar.vertical ? track.width : track.width * bar.pageSize
        height: bar.vertical ? track.height * bar.pageSize : track.height
        onXChanged: if (handleArea.drag.active && !bar.vertical) bar.dragPosition = x / track.width
        onYChanged: if (handleArea.drag.active && bar.vertical) bar.dragPosition = y / track.height
        MouseArea {
            id: handleArea
            anchors.fill: parent
            hoverEnabled: true
            // A hidden bar takes no presses: what lies under it stays clickable.
            acceptedButtons: bar.opacity > 0 ? Qt.LeftButton : Qt.NoButton
            drag.target: handle
            drag.axis: bar.vertical ? Drag.YAxis : Drag.XAxis
            drag.minimumX: 0
            drag.maximumX: Math.max(0, track.width - handle.width)
            drag.minimumY: 0
            drag.maximumY: Math.max(0, track.height - handle.height)
            drag.threshold: 0
            // After a drag the handle follows the flickable again.
            onReleased: {
                handle.x = Qt.binding(function() { return bar.vertical ? -0.5 : track.width * bar.position })
                handle.y = Qt.binding(function() { return bar.vertical ? track.height * bar.position : -0.5 })
            }
        }
    }

    states: State {
        name: "Active"
        when: (bar.flickable && (bar.vertical ? bar.flickable.movingVertically : bar.flickable.movingHorizontally))
              || trackArea.containsMouse || handleArea.containsMouse || handleArea.drag.active
        PropertyChanges { target: bar; active: true }
    }
}
