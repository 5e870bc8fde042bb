import QtQuick 2.15
import pad 0.1

// A picture filling a frame, cropped to keep its aspect, with a caption along the bottom.
Frame {
    property alias source: picture.source
    property alias smooth: picture.smooth
    property alias cache: picture.cache
    property int count: 0
    property alias text: caption.text
    Image { id: picture; anchors.fill: parent; fillMode: Image.PreserveAspectCrop }
    Label {
        id: caption
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 8
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
        opacity: 0.75
    }
}
