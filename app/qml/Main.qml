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
}
