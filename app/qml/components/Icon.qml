import QtQuick

// A Material icon by its name ("folder_shared", "sync", ...). Decoration only: screen readers
// read the text next to it, not the icon's name.
Text {
    property string name
    property int size: 20

    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    renderType: Text.NativeRendering
    Accessible.ignored: true
}
