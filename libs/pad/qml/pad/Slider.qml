import QtQuick 2.15
import pad 0.1
import "../../js/pad.js" as Pad

// A slider: a level bar over a frame, a caption, values from mouse presses and drags, rounded to
// the increment and clamped to the range.
Frame {
    id: slider
    width: 256 * scaling
    height: 48 * scaling
    property real minimum: 0
    property real maximum: 1
    property real value: 0
    property real increment: 0.01
    property string caption: ""
    property color tint: "dodgerblue"
    property bool interactive: true
    property alias labelFont: captionText.font
    property bool disabled: false
    property int orientation: Qt.Horizontal
    property int textOrientation: orientation
    readonly property bool vertical: orientation === Qt.Vertical

    function valueAt(mouseX, mouseY) {
        var level = vertical ? 1 - mouseY / height : mouseX / width
        var v = minimum + level * (maximum - minimum)
        v = Math.round(v / increment) * increment
        return Pad.clamp(v, minimum, maximum)
    }

    Frame {
        id: level
        objectName: "level"
        outlineOpacity: 0.1
        tint: slider.disabled ? "grey" : slider.tint
        shading: 0.25 + (mouseArea.containsMouse || mouseArea.pressed ? 0.25 : 0)
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.top: slider.vertical ? undefined : parent.top
        anchors.right: slider.vertical ? parent.right : undefined
        width: slider.vertical ? parent.width : parent.width * (slider.value - slider.minimum) / (slider.maximum - slider.minimum)
        height: slider.vertical ? parent.height * (slider.value - slider.minimum) / (slider.maximum - slider.minimum) : parent.height
    }
    Bevel { anchors.fill: level }
    Text {
        id: captionText
        anchors.centerIn: parent
        text: slider.caption
        color: Qt.rgba(0.8, 0.8, 0.8, 0.8)
        elide: Text.ElideMiddle
        font.pointSize: 7 * scaling
        rotation: slider.textOrientation === Qt.Vertical ? -90 : 0
    }
    MouseArea {
        id: mouseArea
        parent: slider // the whole slider, not only the frame's content box
        anchors.fill: parent
        hoverEnabled: true
        onPressed: {
            if (slider.disabled || !slider.interactive) {
                mouse.accepted = false
                return
            }
            Pad.trace("Slider", slider.caption, "pressed")
            slider.value = slider.valueAt(mouse.x, mouse.y)
            preventStealing = true
            mouse.accepted = true
        }
        onReleased: { Pad.trace("Slider", slider.caption, "released"); preventStealing = false }
        onCanceled: { Pad.trace("Slider", slider.caption, "canceled"); preventStealing = false }
        onPositionChanged: {
            if (slider.state === "dragged" && slider.interactive)
                slider.value = slider.valueAt(mouse.x, mouse.y)
        }
    }
    states: [
        State { name: "disabled"; when: slider.disabled; PropertyChanges { target: mouseArea; enabled: false } },
        State { name: "dragged"; when: mouseArea.pressed },
        State { name: "entered"; when: mouseArea.containsMouse },
        State { name: "exited"; when: true }
    ]
}
