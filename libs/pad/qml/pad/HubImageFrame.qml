import QtQuick 2.15
import pad 0.1
import marv 0.1

// A live image of the application's image hub, with a caption and a blinking message.
Frame {
    id: frame
    property alias target: image.target
    property string caption
    property alias text: frame.caption
    property string message
    readonly property real aspectRatio: image.aspectRatio > 0 ? image.aspectRatio : 4 / 3
    property alias overlay: overlayBox.data
    readonly property alias messageLabel: messageLabel
    HubImage { id: image; objectName: "hubImage"; anchors.fill: parent }
    Item { id: overlayBox; anchors.fill: parent }
    Label {
        id: messageLabel
        objectName: "message"
        anchors.centerIn: parent
        width: frame.width * 0.9
        font.pixelSize: Math.max(1, frame.height / 20)
        style: Text.Outline
        styleColor: "#80101010"
        color: "#E0FF0000"
        text: frame.message
        visible: frame.message !== ""
        SequentialAnimation on opacity {
            running: frame.message !== ""
            loops: Animation.Infinite
            NumberAnimation { from: 0.5; to: 1; duration: 500; easing.type: Easing.OutCubic }
            NumberAnimation { from: 1; to: 0.5; duration: 500; easing.type: Easing.InCubic }
        }
    }
    Label {
        objectName: "caption"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: frame.height / 8
        // A long caption (a source with its notice) wraps within the frame, and is cut short
        // rather than run past it.
        width: frame.width * 0.9
        maximumLineCount: Math.max(1, Math.floor(frame.height * 0.8 / (font.pixelSize * 1.3)))
        elide: Text.ElideRight
        style: Text.Outline
        styleColor: "#80101010"
        color: "#E0FFFFFF"
        text: frame.caption
        visible: frame.caption !== ""
    }
}
