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
    font.capitalization: Font.MixedCase

    // The theme is the window's, not only this frame's: popups and dialogs sit in the
    // window's overlay, outside the frame, and take their colours from the window.
    Binding { target: frame.Window.window; property: "Material.theme"; value: Material.Light }
    Binding { target: frame.Window.window; property: "Material.primary"; value: Theme.accent }
    Binding { target: frame.Window.window; property: "Material.accent"; value: Theme.accent }
    Binding { target: frame.Window.window; property: "Material.background"; value: Theme.window }

    background: Rectangle {
        color: frame.Material.backgroundColor
        Behavior on color { ColorAnimation { duration: Theme.themeAnimationMs } }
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

    // Message bars belong to the frame, so they outlive the screen that asked for them. A bar
    // stands at the foot of the window unless the control the user just used is there; then
    // it moves to the top, so it never covers what it speaks about.
    MessageBar {
        id: notice
        objectName: "notice"
        anchors.horizontalCenter: parent.horizontalCenter
        avoid: frame.Window.activeFocusItem
        z: 10

        Connections {
            target: frame.app.navigator
            function onNoticeRequested(text: string, kind: int, durationMs: int) {
                notice.show(text, kind, durationMs)
            }
        }
    }
}
