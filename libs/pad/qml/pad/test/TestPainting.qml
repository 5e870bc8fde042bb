import QtQuick 2.15
import pad 0.1
import "../../../js/pad.js" as Pad

// Sample: the same figure drawn with the painter and with the canvas.
Rectangle {
    id: page
    readonly property real themePadding: padding
    width: 640; height: 480
    // Flags the application's root item carries; a sample page shown on its own declares them.
    property bool debugging: false
    property bool tracing: false
    color: "black"
    Row {
        anchors.centerIn: parent
        spacing: page.themePadding
        Painting {
            width: 200; height: 200
            onPaint: {
                painter.fillStyle = "dodgerblue"
                painter.beginPath(); painter.moveTo(100, 10); painter.lineTo(190, 190); painter.lineTo(10, 190); painter.closePath()
                painter.fill()
            }
        }
        Canvas {
            width: 200; height: 200
            onPaint: {
                var c = getContext()
                c.fillStyle = "dodgerblue"
                c.beginPath(); c.moveTo(100, 10); c.lineTo(190, 190); c.lineTo(10, 190); c.closePath()
                c.fill()
            }
        }
    }
}
