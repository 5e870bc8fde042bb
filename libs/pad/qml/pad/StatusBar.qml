import QtQuick 2.15
import pad 0.1

// A progress bar: a slider of 0 to 100 that the user cannot move.
Box {
    property alias caption: slider.caption
    property alias value: slider.value
    Slider {
        id: slider
        anchors.fill: parent
        interactive: false
        tint: "dodgerblue"
        minimum: 0
        maximum: 100
        value: 0
        labelFont.pixelSize: 14 * scaling
    }
}
