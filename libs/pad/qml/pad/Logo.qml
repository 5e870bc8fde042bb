import QtQuick 2.15
import pad 0.1

// An icon and a text laid out by the logo's shape: side by side when wide, the text turned up the
// side when tall, the icon over the text when square.
Box {
    id: logo
    property Item icon: Item {}
    property Item text: Item {}
    property real textAspectRatio: 3.33
    property real squareFactor: 3
    readonly property real wideAspectRatio: width < height ? 0 : (width - height) / height
    readonly property real tallAspectRatio: height < width ? 1 : width / (height - width)
    readonly property string aspect: textAspectRatio / squareFactor <= wideAspectRatio ? 'wide'
                                     : (tallAspectRatio <= squareFactor / textAspectRatio ? 'tall' : 'square')
    Component.onCompleted: { icon.parent = logo; text.parent = logo }
    state: aspect
    states: [
        State {
            name: 'square'
            PropertyChanges {
                target: logo.text
                width: logo.width; height: logo.width / logo.textAspectRatio
                x: (logo.width - logo.width) / 2; y: logo.height - logo.width / logo.textAspectRatio
                rotation: 0; visible: true
            }
            PropertyChanges {
                target: logo.icon
                width: Math.min(logo.width - logo.text.height, logo.height - logo.text.height)
                height: Math.min(logo.width - logo.text.height, logo.height - logo.text.height)
                x: logo.text.x + logo.text.width / 2 - logo.icon.width / 2
                y: logo.text.y - logo.icon.height
            }
        },
        State {
            name: 'wide'
            PropertyChanges {
                target: logo.icon
                width: logo.height; height: logo.height
                x: (logo.width - logo.text.width - logo.height) / 2; y: 0
            }
            PropertyChanges {
                target: logo.text
                width: Math.min(logo.width - logo.height, logo.height * logo.textAspectRatio)
                height: logo.text.width / logo.textAspectRatio
                x: logo.icon.x + logo.icon.width
                y: logo.icon.y + logo.icon.height / 2 - logo.text.height / 2
                rotation: 0; visible: true
            }
        },
        State {
            name: 'tall'
            PropertyChanges {
                target: logo.icon
                width: logo.width; height: logo.width
                x: 0; y: logo.height - logo.width
            }
            PropertyChanges {
                target: logo.text
                transformOrigin: Item.TopLeft
                rotation: -90
                width: Math.min(logo.height - logo.width, logo.width * logo.textAspectRatio)
                height: logo.text.width / logo.textAspectRatio
                x: logo.icon.x + logo.icon.width / 2 - logo.text.height / 2
                y: logo.icon.y
                visible: true
            }
        }
    ]
}
