import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// A bar docked at one edge of an area; the content lies beside it (Aside) or under it (Over).
Box {
    id: dock
    property int edge: Edge.Top
    property int docking: Docking.Aside
    property int size: 48 * scaling
    property alias docked: bar.data
    default property alias contents: content.data
    property alias background: backgroundBox.data
    readonly property alias barBox: bar
    readonly property alias contentBox: content

    function fitToBackground(item, to, margin) { Pad.fitTo(item, dock, to, backgroundBox, margin) }

    Box { id: backgroundBox; anchors.fill: parent }
    Box {
        id: content
        clip: true
        anchors.top: Pad.topEdgeDockingAnchor(dock.edge, dock.docking, dock, bar)
        anchors.bottom: Pad.bottomEdgeDockingAnchor(dock.edge, dock.docking, dock, bar)
        anchors.left: Pad.leftEdgeDockingAnchor(dock.edge, dock.docking, dock, bar)
        anchors.right: Pad.rightEdgeDockingAnchor(dock.edge, dock.docking, dock, bar)
        width: Pad.edgeDockingWidth(dock.edge, dock.docking, dock.width, dock.size)
        height: Pad.edgeDockingHeight(dock.edge, dock.docking, dock.height, dock.size)
    }
    Box {
        id: bar
        clip: true
        z: 1
        anchors.top: Pad.topEdgeAnchor(dock.edge, dock)
        anchors.bottom: Pad.bottomEdgeAnchor(dock.edge, dock)
        anchors.left: Pad.leftEdgeAnchor(dock.edge, dock)
        anchors.right: Pad.rightEdgeAnchor(dock.edge, dock)
        width: Pad.edgeWidth(dock.edge, dock.width, dock.size)
        height: Pad.edgeHeight(dock.edge, dock.height, dock.size)
    }
}
