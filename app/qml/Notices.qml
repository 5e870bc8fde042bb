import QtQuick 2.15
import pad 0.1

// The oldest unread error (red) or message (blue) of the hub, kept until the user presses OK;
// the number of the others waiting after it.
Frame {
    id: notices
    objectName: "notices"
    visible: feedback.unreadNotices > 0
    // A long notice wraps within the box, and one of more than twelve lines is cut short at its
    // end, so that the box stays on screen.
    width: 420 * scaling
    height: Math.max(noticeText.paintedHeight + 2 * padding, 64 * scaling)
    tint: feedback.noticeIsError ? "#C01010" : "dodgerblue"
    shading: 0.6
    Label {
        id: noticeText
        objectName: "noticeText"
        anchors.left: parent.left; anchors.right: okButton.left
        anchors.verticalCenter: parent.verticalCenter; anchors.margins: padding
        font.pixelSize: 16 * scaling
        color: "white"
        // Paths have no spaces to break at.
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        maximumLineCount: 12
        elide: Text.ElideRight
        text: feedback.notice + (feedback.unreadNotices > 1 ? "  (" + (feedback.unreadNotices - 1) + " more)" : "")
    }
    Button {
        id: okButton
        objectName: "dismissNoticeButton"
        anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; anchors.margins: padding / 2
        width: 64 * scaling; height: 40 * scaling
        text: "OK"; tint: "white"
        onPressed: feedback.dismissNotice()
    }
}
