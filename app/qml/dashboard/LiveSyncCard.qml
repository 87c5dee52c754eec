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
    implicitHeight: content.implicitHeight + 2 * Theme.margin
    radius: Theme.radius
    color: state === TransfersTabState.Disconnected ? Theme.warningSurface : state === TransfersTabState.Receiving ? Theme.infoSurface : Theme.surface
    border.color: state === TransfersTabState.Disconnected ? Theme.warningBorder : state === TransfersTabState.Receiving ? Theme.infoBorder : Theme.border
    Accessible.role: Accessible.Grouping
    Accessible.name: live.tab.liveTitle

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: Theme.margin
        spacing: 10

        Icon {
            visible: live.state === TransfersTabState.Disconnected
            name: "wifi_off"
            size: 28
            color: Theme.warningIcon
        }
        // Moves while bytes arrive; stands still once every transfer is paused.
        StepSpinner {
            objectName: "liveSpinner"
            visible: live.state === TransfersTabState.Receiving
            running: visible && live.tab.liveBusy
            color: Theme.info
            Accessible.name: live.tab.liveBusy ? "Receiving" : "Paused"
        }
        Rectangle {
            visible: live.state === TransfersTabState.Ready
            width: 14
            height: 14
            radius: 7
            color: Theme.success
            border.color: Theme.successGlow
            border.width: 3
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                // The lines wrap in every state: a long file name is read, not cut.
                Label {
                    objectName: "liveTitle"
                    Layout.fillWidth: true
                    text: live.tab.liveTitle
                    textFormat: Text.PlainText
                    font.bold: true
                    elide: Text.ElideRight
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                }
                // All bytes in of all announced; amber once nothing moves.
                Rectangle {
                    objectName: "liveBadge"
                    Layout.alignment: Qt.AlignTop
                    Layout.minimumWidth: implicitWidth
                    visible: live.tab.liveBadge !== ""
                    implicitWidth: badge.implicitWidth + 12
                    implicitHeight: 20
                    radius: 10
                    color: live.tab.liveBusy ? Theme.info : Theme.warning
                    Accessible.role: Accessible.StaticText
                    Accessible.name: badge.text
                    Label { id: badge; anchors.centerIn: parent; text: live.tab.liveBadge; color: Theme.textOnAccent; font.pixelSize: Theme.fontSmall }
                }
            }
            Label {
                objectName: "liveSubtitle"
                Layout.fillWidth: true
                text: live.tab.liveSubtitle
                textFormat: Text.PlainText
                color: Theme.textSecondary
                font.pixelSize: Theme.fontCaption
                elide: Text.ElideRight
                maximumLineCount: 3
                wrapMode: Text.Wrap
            }
        }
        ActionButton {
            objectName: "liveRePair"
            iconName: "qr_code_2"
            visible: live.state === TransfersTabState.CloudRefused
            text: "पुनः कनेक्ट (Re-Pair)"
            onClicked: live.tab.rePair()
        }
        Rectangle {
            visible: live.state === TransfersTabState.Ready
            Layout.alignment: Qt.AlignTop
            Layout.minimumWidth: implicitWidth
            implicitWidth: wifi.width + readyLabel.implicitWidth + 18
            implicitHeight: 24
            radius: 12
            color: Theme.successSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: readyLabel.text
            Icon {
                id: wifi
                anchors.left: parent.left
                anchors.leftMargin: 7
                anchors.verticalCenter: parent.verticalCenter
                name: "wifi"
                size: 14
                color: Theme.successText
            }
            Label {
                id: readyLabel
                anchors.left: wifi.right
                anchors.leftMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                text: "रेडी (Online)"
                color: Theme.successText
                font.pixelSize: Theme.fontCaption
                font.bold: true
            }
        }
    }
}
