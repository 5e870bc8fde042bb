import QtQuick 2.15
import pad 0.1

// The base of tab pages: a name, icon and description for tab bars and sheets, a background
// behind and an overlay in front of the page, and a "Disabled" cover when created disabled.
FocusScope {
    id: surface
    property bool active: false
    property string name
    property string icon
    property string description
    property color tint: "transparent"
    property alias background: backgroundBox.data
    property alias overlay: overlayBox.data
    readonly property alias backgroundItems: backgroundBox.children
    Box { id: backgroundBox; anchors.fill: parent; z: -1 }
    Box { id: overlayBox; anchors.fill: parent; z: 1 }
    Component.onCompleted: if (!enabled) disabledCover.createObject(overlayBox)
    Component { id: disabledCover; Disabled { objectName: "disabled" } }
}
