import QtQuick 2.15
import pad 0.1

// Rich text whose links open with the desktop's URL handler.
Text {
    property string prolog: "<html><head><style type=\"text/css\">a { color: dodgerblue; text-decoration: underline; }</style></head><body>"
    property string body
    property string epilog: "</body></html>"
    text: prolog + body + epilog
    textFormat: Text.RichText
    color: "#80ffffff"
    font.pixelSize: 14 * scaling
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.WordWrap
    onLinkActivated: Qt.openUrlExternally(link)
}
