import QtQuick 2.15
import pad 0.1

// A resize grip for a window's bottom-right corner.
Item {
    id: grip
    width: 24; height: 24
    property color color: "#80000000"
    property color fillColor: "#20ffffff"
    Painting {
        anchors.fill: parent
        smooth: false
        onPaint: {
            painter.clearRect(0, 0, width, height)
            painter.lineCosmetic = true
            painter.lineWidth = 1
            painter.strokeStyle = grip.color
            painter.beginPath()
            for (var pos = 0; pos < Math.min(width, height); pos += 4) {
                painter.moveTo(width - pos, height)
                painter.lineTo(width, height - pos)
            }
            painter.stroke()
            painter.beginPath()
            painter.moveTo(0, height); painter.lineTo(width, height); painter.lineTo(width, 0); painter.closePath()
            painter.fillStyle = grip.fillColor
            painter.fill()
        }
    }
}
