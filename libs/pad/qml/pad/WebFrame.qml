import QtQuick 2.15
import QtWebKit 3.0
import pad 0.1
import "../../js/pad.js" as Pad

// A web page in a frame with a progress bar while it loads. The view stays blank until `url` is
// set, and page scripts get no native object.
Frame {
    id: frame
    shading: 0
    property url url
    readonly property alias progressBar: progress
    readonly property alias view: web
    Slider {
        id: progress
        objectName: "progress"
        caption: frame.url
        value: 0
        tint: "dodgerblue"
        interactive: false
        x: 32; y: 32
        width: frame.width / 2
        height: 64
        z: 1
        opacity: 0
        Behavior on opacity { SmoothedAnimation { velocity: 1 } }
    }
    Flickable {
        id: flick
        anchors.fill: parent
        clip: true
        interactive: false
        contentWidth: web.width
        contentHeight: web.height
        WebView {
            id: web
            width: flick.width
            height: flick.height
            opacity: 0.9
            url: frame.url.toString() === "" ? "about:blank" : frame.url
            onLoadingChanged: {
                if (loadRequest.status === WebView.LoadStartedStatus)
                    progress.opacity = 0.8
                else
                    progress.opacity = 0
            }
            onLoadProgressChanged: progress.value = loadProgress / 100
        }
    }
    ScrollBars { anchors.fill: parent; flickable: flick }
}
