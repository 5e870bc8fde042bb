import QtQuick 2.15
import pad 0.1

// A scrollable page: a banner or a title, a description, the content and a footer in a column.
Frame {
    id: sheet
    property url banner
    property string title
    property string description
    default property alias contentData: content.data
    property alias footer: footerBox.data
    property bool showHeader: true
    readonly property bool showBanner: banner.toString() !== ""
    readonly property bool showTitle: title !== "" && !showBanner
    readonly property int idealWidth: column.width + 2 * contentsMargins
    readonly property int idealHeight: column.height + 2 * contentsMargins
    readonly property int titleHeight: titleText.height
    readonly property int descriptionHeight: info.height
    readonly property int footerHeight: footerBox.height
    property int contentWidth: 0
    property int contentHeight: 0
    readonly property alias infoBox: info
    readonly property alias bannerImage: bannerImage
    readonly property alias titleText: titleText

    readonly property real s: padding / 2
    readonly property real cw: Math.max(300 * scaling, bannerImage.width, titleText.width, content.width, footerBox.width)

    function widest(items) {
        var w = 0
        for (var i = 0; i < items.length; ++i)
            w = Math.max(w, items[i].width)
        return w
    }
    function total(items) {
        var h = 0
        for (var i = 0; i < items.length; ++i)
            h += items[i].height
        return h
    }

    Flickable {
        id: flick
        anchors.fill: parent
        clip: true
        interactive: true
        pressDelay: 1
        contentWidth: column.width
        contentHeight: column.height
        Item {
            id: column
            width: padding + sheet.cw + padding
            height: padding + (sheet.showHeader ? bannerImage.height + titleText.height : 0) + sheet.s
                    + (sheet.showHeader ? info.height : 0) + (content.height !== 0 ? sheet.s : 0) + content.height
                    + (footerBox.height !== 0 ? sheet.s : 0) + footerBox.height + padding
            Image {
                id: bannerImage
                visible: sheet.showHeader && sheet.showBanner
                height: visible ? 32 * scaling : 0
                x: 2 * sheet.s
                y: sheet.s
                opacity: 0.8
                smooth: true
                fillMode: Image.PreserveAspectFit
                source: sheet.banner
            }
            Text {
                id: titleText
                visible: sheet.showHeader && sheet.showTitle
                width: paintedWidth
                height: visible ? 32 * scaling : 0
                x: 2 * sheet.s
                y: bannerImage.y + bannerImage.height + sheet.s
                color: pad.colorWithAlpha("dodgerblue", 0.9)
                font.pixelSize: Math.max(1, height * 2 / 3)
                verticalAlignment: Text.AlignVCenter
                text: sheet.title
            }
            Item {
                id: info
                visible: sheet.showHeader
                x: offset
                y: titleText.y + titleText.height + sheet.s
                width: sheet.cw
                height: sheet.description === "" ? 0 : 64 * scaling
                Description { anchors.fill: parent; body: sheet.description }
            }
            Item {
                id: content
                x: offset
                y: (sheet.showHeader ? info.y + info.height : 0) + (height === 0 ? 0 : (sheet.showHeader ? sheet.s : 2 * sheet.s))
                width: sheet.contentWidth !== 0 ? sheet.contentWidth : sheet.widest(children)
                height: sheet.contentHeight !== 0 ? sheet.contentHeight : sheet.total(children)
            }
            Item {
                id: footerBox
                x: offset
                y: content.y + content.height + (height === 0 ? 0 : 2 * sheet.s)
                width: children.length > 0 ? children[0].width : 0
                height: children.length > 0 ? children[0].height : 0
            }
        }
    }
    ScrollBars { anchors.fill: parent; flickable: flick }
}
