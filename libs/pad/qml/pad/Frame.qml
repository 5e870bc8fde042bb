import QtQuick 2.15
import pad 0.1

// The standard panel: a translucent fill, a clipped content box and a grey and a black outline.
Box {
    id: frame
    property color tint: "black"
    property real shading: 0.25
    property real outlineOpacity: 1
    property int radius: roundness
    property int contentsMargins: 2
    default property alias data: contents.data

    Behavior on shading { NumberAnimation { duration: 250; easing.type: Easing.OutExpo } }

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        smooth: true
        color: frame.tint
        opacity: frame.shading
        radius: frame.radius
    }
    Box {
        id: contents
        anchors.fill: parent
        anchors.margins: frame.contentsMargins
        clip: true
    }
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        radius: frame.radius
        border.width: 2
        border.color: Qt.rgba(0.3, 0.3, 0.3, frame.outlineOpacity)
        clip: true
        Rectangle {
            anchors.fill: parent
            anchors.margins: 1
            color: "transparent"
            radius: frame.radius
            border.width: 2
            border.color: Qt.rgba(0.1, 0.1, 0.1, frame.outlineOpacity)
        }
    }
}
