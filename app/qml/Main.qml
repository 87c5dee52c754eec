import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The application frame: light Material theme from the blue seed colour; the current
// screen fills it and is replaced, never stacked.
Page {
    id: frame
    title: kelvaroApp.title
    Material.theme: Material.Light
    Material.primary: kelvaroApp.seedColor
    Material.accent: kelvaroApp.seedColor
    Material.background: "white"

    background: Rectangle {
        color: frame.Material.backgroundColor
        Behavior on color { ColorAnimation { duration: kelvaroApp.themeAnimationMs } }
    }

    Loader {
        id: screenLoader
        objectName: "screenLoader"
        anchors.fill: parent

        function show() {
            setSource(kelvaroApp.navigator.currentSource, { "screenState": kelvaroApp.navigator.current })
        }
        Component.onCompleted: show()
        Connections {
            target: kelvaroApp.navigator
            function onCurrentChanged() { screenLoader.show() }
        }
    }

    // Transient notices; they belong to the frame so they outlive the screen that sent them.
    Rectangle {
        id: notice
        objectName: "notice"
        property alias text: noticeLabel.text
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 48, noticeLabel.implicitWidth + 48)
        height: noticeLabel.implicitHeight + 28
        radius: 6
        Label {
            id: noticeLabel
            anchors.centerIn: parent
            color: "white"
            font.pixelSize: 14
        }
        Timer {
            id: noticeTimer
            onTriggered: notice.visible = false
        }
        Connections {
            target: kelvaroApp.navigator
            function onNoticeRequested(text, background, durationMs) {
                notice.text = text
                notice.color = background
                notice.visible = true
                noticeTimer.interval = durationMs
                noticeTimer.restart()
            }
        }
    }
}
