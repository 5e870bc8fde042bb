import QtQuick 2.15
import pad 0.1

// A debug overlay: the item's rectangle and diagonals in a random translucent colour.
Item {
    id: overlay
    property color color: pad.randomColor(0.5)
    anchors.margins: 1
    Painting {
        anchors.fill: parent
        smooth: false
        onPaint: {
            painter.clearRect(0, 0, width, height)
            painter.lineCosmetic = true
            painter.lineWidth = 1
            painter.strokeStyle = overlay.color
            painter.beginPath()
            painter.rect(0, 0, width, height)
            painter.moveTo(0, 0); painter.lineTo(width, height)
            painter.moveTo(width, 0); painter.lineTo(0, height)
            painter.stroke()
        }
    }
}
