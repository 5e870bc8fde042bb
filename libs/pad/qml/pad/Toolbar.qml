import QtQuick 2.15
import pad 0.1
import QtQml.Models 2.15
import "../../js/pad.js" as Pad

// A bar of tools along one side: its children in a list, oriented by the direction.
Rectangle {
    id: toolbar
    color: "transparent"
    property int direction: Direction.North
    property int size: 64
    default property alias tools: model.children
    ObjectModel { id: model }
    Rectangle {
        color: "#20000000"
        clip: true
        width: Pad.isVerticalDirection(toolbar.direction) ? toolbar.size : toolbar.width
        height: Pad.isVerticalDirection(toolbar.direction) ? toolbar.height : toolbar.size
        ListView {
            anchors.fill: parent
            model: model
            orientation: Pad.directionListViewOrientation(toolbar.direction)
            layoutDirection: toolbar.direction === Direction.West ? Qt.RightToLeft : Qt.LeftToRight
        }
    }
}
