import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// Launch at login, where the media is stored, and the paired account.
ScrollView {
    id: settingsView

    required property SettingsTabState tab
    required property DashboardScreenState dashboardState

    objectName: "settingsTab"
    contentWidth: availableWidth
    clip: true

    readonly property KeepFocusInView keeper: KeepFocusInView { flickable: settingsView.contentItem as Flickable }

    ColumnLayout {
        width: settingsView.availableWidth
        spacing: 12

        Item { Layout.preferredHeight: 2 }

        Card {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            implicitHeight: autostart.implicitHeight + 28
            ColumnLayout {
                id: autostart
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 14
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Icon { name: "power_settings_new"; color: Theme.info }
                    Label { Layout.fillWidth: true; text: "Autostart at Startup"; font.bold: true }
                    Switch {
                        id: autostartSwitch
                        objectName: "autostartSwitch"
                        checked: settingsView.tab.autoStartEnabled
                        Accessible.name: "Autostart at Startup"
                        Keys.onReturnPressed: { autostartSwitch.toggle(); autostartSwitch.toggled() }
                        Keys.onEnterPressed: { autostartSwitch.toggle(); autostartSwitch.toggled() }
                        Item { anchors.fill: parent; visible: autostartSwitch.visualFocus; FocusRing { outset: -4; innerRadius: 14 } }
                        onToggled: {
                            const wanted = checked
                            // The switch follows the state object, which changes only on success.
                            checked = Qt.binding(() => settingsView.tab.autoStartEnabled)
                            settingsView.tab.setAutoStart(wanted)
                        }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: "कंप्यूटर चालू होते ही केलवारो अपने-आप बैकग्राउंड में शुरू हो जाएगा ताकि हर नया सर्वे तुरंत सिंक होता रहे। (डिफ़ॉल्ट: ऑन)"
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                    font.pixelSize: Theme.fontCaption
                }
            }
        }

        Card {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            implicitHeight: storage.implicitHeight + 28
            ColumnLayout {
                id: storage
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 14
                spacing: 8
                RowLayout {
                    Icon { name: "folder"; color: Theme.folder }
                    Label { text: "Media Storage Location"; font.bold: true }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: path.implicitHeight + 16
                    radius: Theme.smallRadius
                    color: Theme.surfaceMuted
                    border.color: Theme.border
                    PathText {
                        id: path
                        objectName: "mediaDirectory"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.margins: 8
                        path: settingsView.tab.mediaDirectoryText
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    ActionButton {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: "Root Folder"
                        onClicked: settingsView.tab.openRootFolder()
                    }
                    ActionButton {
                        objectName: "change"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: "Change"
                        highlighted: true
                        onClicked: settingsView.tab.pickNewDirectory()
                    }
                }
                ActionButton {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: storage.width
                    flat: true
                    font.pixelSize: Theme.fontCaption
                    text: "Reset to Default (Documents/survys)"
                    onClicked: settingsView.tab.resetToDefaultDirectory()
                }
            }
        }

        Card {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            implicitHeight: account.implicitHeight + 28
            ColumnLayout {
                id: account
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 14
                spacing: 8
                Label { text: "Paired Account"; font.bold: true }
                Label { objectName: "pairedAccount"; Layout.fillWidth: true; text: settingsView.tab.pairedAccountText; textFormat: Text.PlainText; elide: Text.ElideRight }
                SignInStatus { Layout.fillWidth: true; dashboardState: settingsView.dashboardState }
                Label {
                    objectName: "signInKept"
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: settingsView.tab.signInKeptText
                    textFormat: Text.PlainText
                    color: Theme.textHint
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                ActionButton {
                    objectName: "signOut"
                    Layout.fillWidth: true
                    text: "Disconnect & Sign Out"
                    flat: true
                    outlined: true
                    Material.foreground: Theme.failure
                    onClicked: settingsView.dashboardState.signOut()
                }
            }
        }
        Item { Layout.preferredHeight: Theme.margin }
    }

    StorageSetupDialog {
        id: setupDialog
        tab: settingsView.tab
    }
    Connections {
        target: settingsView.tab
        function onStorageSetupDialogRequested() { setupDialog.open() }
        function onStorageSetupDialogDone() { setupDialog.close() }
    }
}
