import QtQuick 2.15
import pad 0.1

// The library's text: large, bold, sunken, centred and wrapped.
Text {
    // The platform's default maximum line count, which eliding needs.
    readonly property int elideMaximumLineCount: plain.maximumLineCount
    font.pixelSize: 24
    font.bold: true
    color: Qt.rgba(0.8, 0.8, 0.8, 0.8)
    style: Text.Sunken
    styleColor: "black"
    smooth: true
    wrapMode: Text.WordWrap
    maximumLineCount: 8192
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Text { id: plain; visible: false }
}
