import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kelvaro

// The application frame: light Material theme from the blue seed colour; the current
// screen fills it and is replaced, never stacked.
Page {
    id: frame

    required property BrevantaDesktopApp app

    title: app.title
    Material.theme: Material.Light
    Material.primary: app.seedColor
    Material.accent: app.seedColor
    Material.background: "white"

    background: Rectangle {
        color: frame.Material.backgroundColor
        Behavior on color { ColorAnimation { duration: frame.app.themeAnimationMs } }
    }

    Loader {
        id: screenLoader
        objectName: "screenLoader"
        anchors.fill: parent

        function show() {
            setSource(frame.app.navigator.currentSource, { "screenState": frame.app.navigator.current })
        }
        Component.onCompleted: show()
        Connections {
            target: frame.app.navigator
            function onCurrentChanged() { screenLoader.show() }
        }
    }

    // Message bars belong to the frame, so they outlive the screen that asked for them.
    MessageBar {
        id: notice
        objectName: "notice"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        z: 10

        Connections {
            target: frame.app.navigator
            function onNoticeRequested(text: string, kind: int, durationMs: int) {
                notice.show(text, kind, durationMs)
            }
        }
    }
}
