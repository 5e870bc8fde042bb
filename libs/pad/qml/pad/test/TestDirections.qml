import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: shapes turned to each direction.
Rectangle {
    id: page
    readonly property real themePadding: padding
    width: 640; height: 480
    // Flags the application's root item carries; a sample page shown on its own declares them.
    property bool debugging: false
    property bool tracing: false
    color: "black"
    Grid {
        anchors.centerIn: parent
        columns: 4; spacing: page.themePadding
        Repeater {
            model: [Direction.North, Direction.East, Direction.South, Direction.West]
            Triangle { width: 64; height: 64; direction: modelData; color: "dodgerblue" }
        }
        Repeater {
            model: [Direction.North, Direction.East, Direction.South, Direction.West]
            Chevron { width: 64; height: 64; direction: modelData; color: "slateblue" }
        }
    }
}
