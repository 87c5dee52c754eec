import QtQuick
import QtQuick.Controls
import Kelvaro

// A small rounded chip: an icon and a text in the foreground colour.
Rectangle {
    id: chip

    property color foreground: Theme.text
    property string icon
    property string text

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 24
    radius: 12
    Accessible.role: Accessible.StaticText
    Accessible.name: chip.text

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Icon { name: chip.icon; size: 14; color: chip.foreground; anchors.verticalCenter: parent.verticalCenter }
        Label { text: chip.text; color: chip.foreground; font.pixelSize: Theme.fontCaption; anchors.verticalCenter: parent.verticalCenter }
    }
}
