import QtQuick 2.15
import pad 0.1

// Shown where a page failed to load.
Rectangle {
    width: 640; height: 480
    anchors.fill: parent
    color: "red"
    Text { anchors.fill: parent; text: "Error"; color: "white"; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; fontSizeMode: Text.Fit; font.pixelSize: 200 }
}
