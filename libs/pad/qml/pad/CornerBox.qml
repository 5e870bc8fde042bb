import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// A box stuck to one corner of its parent.
Box {
    property int corner: Corner.TopLeft
    anchors.top: Pad.topCornerAnchor(corner, parent)
    anchors.bottom: Pad.bottomCornerAnchor(corner, parent)
    anchors.left: Pad.leftCornerAnchor(corner, parent)
    anchors.right: Pad.rightCornerAnchor(corner, parent)
}
