import QtQuick 2.15
import QtWebKit 3.0

// The web view of WebFrame (QtWebKit's view for Qt Quick 2), reporting the start and the end of
// each load. Pages get no native object: the view exposes none to their scripts.
WebView {
    signal loadStarted()
    signal loadFinished()
    onLoadingChanged: {
        if (loadRequest.status === WebView.LoadStartedStatus)
            loadStarted()
        else
            loadFinished()
    }
}
