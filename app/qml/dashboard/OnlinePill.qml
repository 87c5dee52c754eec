import QtQuick
import QtQuick.Controls
import Kelvaro

// The road to the cloud in one word: green "Online", red "Offline", amber while the cloud
// cannot be used as the account (not signed in, refused); a change fades over 300 ms.
Rectangle {
    id: pill

    required property DashboardScreenState dashboardState
    readonly property int road: dashboardState.cloudRoad
    readonly property color tint: road === DashboardScreenState.Online ? Theme.successText
                                  : road === DashboardScreenState.Offline ? Theme.failureText : Theme.warning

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
            objectName: "pillText"
            text: pill.dashboardState.cloudRoadText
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
        text: pill.dashboardState.cloudRoadToolTip
    }
}
