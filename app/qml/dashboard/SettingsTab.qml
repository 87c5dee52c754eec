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

    ColumnLayout {
        width: settingsView.availableWidth
        spacing: 12

        Item { Layout.preferredHeight: 2 }

        Card {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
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
                    Icon { name: "power_settings_new"; color: "#1565C0" }
                    Label { Layout.fillWidth: true; text: "Autostart at Startup"; font.bold: true }
                    Switch {
                        objectName: "autostartSwitch"
                        checked: settingsView.tab.autoStartEnabled
                        Accessible.name: "Autostart at Startup"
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
                    color: "#616161"
                    font.pixelSize: 12
                }
            }
        }

        Card {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            implicitHeight: storage.implicitHeight + 28
            ColumnLayout {
                id: storage
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 14
                spacing: 8
                RowLayout {
                    Icon { name: "folder"; color: "#F9A825" }
                    Label { text: "Media Storage Location"; font.bold: true }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: path.implicitHeight + 16
                    radius: 6
                    color: "#F5F5F5"
                    border.color: "#E0E0E0"
                    TextEdit {
                        id: path
                        objectName: "mediaDirectory"
                        anchors.fill: parent
                        anchors.margins: 8
                        text: settingsView.tab.mediaDirectoryText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        font.family: "monospace"
                        font.pixelSize: 12
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Button {
                        Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
                        Layout.fillWidth: true
                        text: "Root Folder"
                        onClicked: settingsView.tab.openRootFolder()
                    }
                    Button {
                        Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
                        Layout.fillWidth: true
                        text: "Change"
                        highlighted: true
                        onClicked: settingsView.tab.pickNewDirectory()
                    }
                }
                Button {
                    Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
                    Layout.alignment: Qt.AlignHCenter
                    flat: true
                    font.pixelSize: 12
                    text: "Reset to Default (Documents/survys)"
                    onClicked: settingsView.tab.resetToDefaultDirectory()
                }
            }
        }

        Card {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            implicitHeight: account.implicitHeight + 28
            ColumnLayout {
                id: account
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 14
                spacing: 8
                Label { text: "Paired Account"; font.bold: true }
                Label { objectName: "pairedAccount"; Layout.fillWidth: true; text: settingsView.tab.pairedAccountText; elide: Text.ElideRight }
                SignInStatus { Layout.fillWidth: true; dashboardState: settingsView.dashboardState }
                Label {
                    objectName: "signInKept"
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: settingsView.tab.signInKeptText
                    color: "grey"
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                Button {
                    Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
                    objectName: "signOut"
                    Layout.fillWidth: true
                    text: "Disconnect & Sign Out"
                    flat: true
                    Material.foreground: "#D32F2F"
                    background: Rectangle { radius: 4; color: "transparent"; border.color: "#D32F2F" }
                    onClicked: settingsView.dashboardState.signOut()
                }
            }
        }
        Item { Layout.preferredHeight: 12 }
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
