import QtQuick 2.15
import pad 0.1

// A titled panel around the framework's file selector, with a Cancel button. `shown` says when
// it may be on screen: the selector's dialog is a window of its own and must not outlive the page.
Frame {
    id: chooser
    property bool shown: true
    property alias title: titleText.text
    property alias selector: selector
    signal chosen(string path)
    signal cancelled()
    visible: shown
    shading: 0.6
    Label {
        id: titleText
        anchors.left: parent.left; anchors.right: cancelButton.left; anchors.top: parent.top
        anchors.margins: padding / 2
        height: 40 * scaling
        font.pixelSize: 18 * scaling
        horizontalAlignment: Text.AlignLeft
    }
    Button {
        id: cancelButton
        objectName: "cancelChoiceButton"
        anchors.right: parent.right; anchors.top: parent.top; anchors.margins: padding / 2
        width: 96 * scaling; height: 40 * scaling
        text: "Cancel"
        onPressed: chooser.cancelled()
    }
    FileSelector {
        id: selector
        objectName: "fileSelector"
        anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
        anchors.top: titleText.bottom; anchors.margins: padding / 2
        visible: chooser.shown
        onFileSelected: chooser.chosen(path)
    }
}
