import QtQuick
import QtQuick.Controls
import Kelvaro

// The internet indicator: a green "Online" or red "Offline" pill; a change fades over 300 ms.
Rectangle {
    id: pill

    property bool online: true
    readonly property color tint: online ? Theme.successText : Theme.failureText

    implicitWidth: row.implicitWidth + 20
    implicitHeight: 26
    radius: height / 2
    color: Qt.lighter(tint, 1.9)
    border.color: tint
    Behavior on color { ColorAnimation { duration: 300 } }
    Behavior on border.color { ColorAnimation { duration: 300 } }

    Accessible.role: Accessible.StaticText
    Accessible.name: word.text
    Accessible.description: tip.text

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            color: pill.tint
            Behavior on color { ColorAnimation { duration: 300 } }
        }
        Label {
            id: word
            text: pill.online ? "Online" : "Offline"
            color: pill.tint
            font.pixelSize: Theme.fontCaption
            font.bold: true
            Behavior on color { ColorAnimation { duration: 300 } }
        }
    }
    HoverHandler { id: hover }
    ToolTip {
        id: tip
        visible: hover.hovered
        text: pill.online ? "Internet is connected (Online)" : "Internet is not reachable (Offline)"
    }
}
