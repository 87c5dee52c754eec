import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// The surveyor's home screen: header, tab bar, update banner and the selected tab.
Item {
    id: dashboard
    objectName: "DashboardScreen"
    required property DashboardScreenState screenState

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header: logo, name, online pill; the paired e-mail under them.
        Pane {
            Layout.fillWidth: true
            padding: 12
            Material.elevation: 1
            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 2
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    Image {
                        Layout.preferredWidth: 34
                        Layout.preferredHeight: 34
                        sourceSize.width: 34
                        sourceSize.height: 34
                        source: "image://rounded/8/Kelvaro/assets/images/kelvaro_logo.jpg"
                        Accessible.role: Accessible.Graphic
                        Accessible.name: "Kelvaro logo"
                    }
                    Label {
                        text: "Kelvaro"
                        font.pixelSize: 20
                        font.bold: true
                    }
                    Item { Layout.fillWidth: true }
                    OnlinePill {
                        objectName: "onlinePill"
                        online: dashboard.screenState.isOnline
                    }
                }
                Label {
                    objectName: "pairedEmail"
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: dashboard.screenState.pairedEmail
                    color: "grey"
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                SignInStatus {
                    Layout.fillWidth: true
                    dashboardState: dashboard.screenState
                }
            }
        }

        TabBar {
            id: tabs
            objectName: "tabBar"
            Layout.fillWidth: true
            currentIndex: dashboard.screenState.currentTabIndex
            onCurrentIndexChanged: dashboard.screenState.currentTabIndex = currentIndex

            Repeater {
                model: [
                    { label: "सर्वे (Surveys)", icon: "folder_shared" },
                    { label: "लाइव सिंक", icon: "sync" },
                    { label: "सेटिंग्स", icon: "settings" },
                    { label: "सुझाव व सहायता", icon: "rate_review" }
                ]
                TabButton {
                    id: tabButton
                    required property var modelData
                    text: modelData.label
                    Accessible.name: modelData.label
                    // Selection follows focus: a screen reader's "focus" on a tab opens it.
                    onActiveFocusChanged: if (activeFocus) tabButton.TabBar.tabBar.setCurrentIndex(tabButton.TabBar.index)
                    contentItem: Column {
                        spacing: 2
                        Icon {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: tabButton.modelData.icon
                            color: tabButton.checked ? tabButton.Material.accentColor : "grey"
                        }
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: tabButton.modelData.label
                            font.pixelSize: 11
                            color: tabButton.checked ? tabButton.Material.accentColor : "grey"
                        }
                    }
                }
            }
        }

        UpdateBanner {
            Layout.fillWidth: true
            banner: dashboard.screenState.updateBanner
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            SurveysTab { tab: dashboard.screenState.surveys }
            TransfersTab { tab: dashboard.screenState.transfers }
            SettingsTab { tab: dashboard.screenState.settings; dashboardState: dashboard.screenState }
            FeedbackTab { tab: dashboard.screenState.feedback }
        }
    }

    // Told once the first frame is on screen: the storage set-up may be offered then.
    property bool framed: false
    Connections {
        target: dashboard.Window.window
        enabled: !dashboard.framed
        function onFrameSwapped() {
            dashboard.framed = true
            dashboard.screenState.firstFrameDrawn()
        }
    }
}
