import QtQuick 2.15
import pad 0.1

// A web page in a frame with a progress bar while it loads. The view stays blank until `url` is
// set. `viewSource` names the view component: any item with `url`, `loadProgress` (0..100) and
// the signals `loadStarted` and `loadFinished`; by default QtWebKit's.
Frame {
    id: frame
    shading: 0
    property url url
    property url viewSource: Qt.resolvedUrl("WebFrameView.qml")
    readonly property alias progressBar: progress
    readonly property Item view: loader.item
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
        contentWidth: loader.width
        contentHeight: loader.height
        Loader {
            id: loader
            width: flick.width
            height: flick.height
            opacity: 0.9
            source: frame.viewSource
        }
    }
    Binding {
        target: loader.item
        property: "url"
        value: frame.url.toString() === "" ? "about:blank" : frame.url
        when: loader.status === Loader.Ready
    }
    Connections {
        target: loader.item
        ignoreUnknownSignals: true
        function onLoadStarted() { progress.opacity = 0.8 }
        function onLoadFinished() { progress.opacity = 0 }
        function onLoadProgressChanged() { progress.value = loader.item.loadProgress / 100 }
    }
    ScrollBars { anchors.fill: parent; flickable: flick }
}
