import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// One line on whether files can arrive, are arriving, or what arrived last.
Rectangle {
    id: live

    required property TransfersTabState tab
    readonly property int state: tab.liveState

    objectName: "liveSyncCard"
    implicitHeight: content.implicitHeight + 24
    radius: 12
    color: state === TransfersTabState.Disconnected ? "#FFF8E1" : state === TransfersTabState.Receiving ? "#E3F2FD" : "white"
    border.color: state === TransfersTabState.Disconnected ? "#FFC107" : state === TransfersTabState.Receiving ? "#90CAF9" : "#E0E0E0"
    Accessible.role: Accessible.Grouping
    Accessible.name: live.tab.liveTitle

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 12
        spacing: 10

        Icon {
            visible: live.state === TransfersTabState.Disconnected
            name: "wifi_off"
            size: 28
            color: "#FF8F00"
        }
        StepSpinner {
            visible: live.state === TransfersTabState.Receiving
            running: visible
            Accessible.name: "Receiving"
        }
        Rectangle {
            visible: live.state === TransfersTabState.Ready
            width: 14
            height: 14
            radius: 7
            color: "#43A047"
            border.color: "#A5D6A7"
            border.width: 3
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "liveTitle"
                    Layout.fillWidth: true
                    text: live.tab.liveTitle
                    font.bold: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Rectangle {
                    visible: live.tab.liveBadge !== ""
                    implicitWidth: badge.implicitWidth + 12
                    implicitHeight: 20
                    radius: 10
                    color: "#1565C0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: badge.text
                    Label { id: badge; anchors.centerIn: parent; text: live.tab.liveBadge; color: "white"; font.pixelSize: 11 }
                }
            }
            Label {
                objectName: "liveSubtitle"
                Layout.fillWidth: true
                text: live.tab.liveSubtitle
                color: "#616161"
                font.pixelSize: 12
                elide: Text.ElideRight
                maximumLineCount: live.state === TransfersTabState.Disconnected ? 3 : 1
                wrapMode: live.state === TransfersTabState.Disconnected ? Text.Wrap : Text.NoWrap
            }
        }
        Button {
            Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
            objectName: "liveRePair"
            visible: live.state === TransfersTabState.CloudRefused
            text: "पुनः कनेक्ट (Re-Pair)"
            onClicked: live.tab.rePair()
        }
        Rectangle {
            visible: live.state === TransfersTabState.Ready
            implicitWidth: ready.implicitWidth + 14
            implicitHeight: 24
            radius: 12
            color: "#E8F5E9"
            Accessible.role: Accessible.StaticText
            Accessible.name: readyLabel.text
            Row {
                id: ready
                anchors.centerIn: parent
                spacing: 4
                Icon { name: "wifi"; size: 14; color: "#2E7D32"; anchors.verticalCenter: parent.verticalCenter }
                Label { id: readyLabel; text: "रेडी (Online)"; color: "#2E7D32"; font.pixelSize: 12; font.bold: true }
            }
        }
    }
}
