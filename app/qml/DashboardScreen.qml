import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// The surveyor's home screen: header, tab bar, update banner and the selected tab.
//
// Keyboard: the tab bar is one stop in the Tab order (its selected tab); Left and Right move
// between tabs, and Tab goes on into the page. Ctrl+Tab, Ctrl+Shift+Tab and Ctrl+1 to Ctrl+4
// switch tabs from anywhere; the Surveys tab opened so puts the focus into its search box.
Item {
    id: dashboard
    objectName: "DashboardScreen"
    required property DashboardScreenState screenState

    // Selects `index` (wrapping around) and moves the focus into that tab.
    function openTab(index: int) {
        const count = tabs.count
        const target = (index % count + count) % count
        if (target === 0) {
            dashboard.screenState.currentTabIndex = 0
            if (surveysTab.focusSearch())
                return
        }
        // The focus first: moving the bar's current item hands it the focus for a reason that
        // is not the keyboard's, and its ring would not show.
        tabs.itemAt(target).forceActiveFocus(Qt.TabFocusReason)
        dashboard.screenState.currentTabIndex = target
    }

    Shortcut { sequence: "Ctrl+Tab"; onActivated: dashboard.openTab(dashboard.screenState.currentTabIndex + 1) }
    // Shift+Tab arrives as Backtab with Shift still held, and the keyboard map offers it in
    // several spellings: more than one sequence matches, which Qt reports as ambiguous.
    Shortcut {
        sequences: ["Ctrl+Shift+Backtab", "Ctrl+Shift+Tab", "Ctrl+Backtab"]
        onActivated: dashboard.openTab(dashboard.screenState.currentTabIndex - 1)
        onActivatedAmbiguously: dashboard.openTab(dashboard.screenState.currentTabIndex - 1)
    }
    Shortcut { sequence: "Ctrl+1"; onActivated: dashboard.openTab(0) }
    Shortcut { sequence: "Ctrl+2"; onActivated: dashboard.openTab(1) }
    Shortcut { sequence: "Ctrl+3"; onActivated: dashboard.openTab(2) }
    Shortcut { sequence: "Ctrl+4"; onActivated: dashboard.openTab(3) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header: logo, name, online pill; the paired e-mail under them.
        Pane {
            Layout.fillWidth: true
            padding: Theme.margin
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
                        font.pixelSize: Theme.fontHeading
                        font.bold: true
                    }
                    Item { Layout.fillWidth: true }
                    OnlinePill {
                        objectName: "onlinePill"
                        dashboardState: dashboard.screenState
                    }
                }
                Label {
                    objectName: "pairedEmail"
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: dashboard.screenState.pairedEmail
                    color: Theme.textHint
                    font.pixelSize: Theme.fontCaption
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

            // The tabs reach the dashboard by its id (qmllint of Qt 6.4 cannot follow it).
            // qmllint disable unqualified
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
                    required property int index
                    text: modelData.label
                    Accessible.name: modelData.label
                    // A screen reader's press, or its focus, opens the tab (Qt 6.4 does not click
                    // by itself); the keyboard's focus only rests on it.
                    Accessible.onPressAction: tabButton.TabBar.tabBar.setCurrentIndex(tabButton.index)
                    onActiveFocusChanged: if (activeFocus && focusReason === Qt.OtherFocusReason) tabButton.TabBar.tabBar.setCurrentIndex(tabButton.index)
                    // Only the selected tab is a stop in the Tab order; the arrows move along the bar.
                    focusPolicy: checked ? Qt.StrongFocus : Qt.ClickFocus
                    Keys.onLeftPressed: dashboard.openTab(tabButton.index - 1)
                    Keys.onRightPressed: dashboard.openTab(tabButton.index + 1)
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    contentItem: Column {
                        spacing: 2
                        Icon {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: tabButton.modelData.icon
                            color: tabButton.checked ? tabButton.Material.accentColor : Theme.textHint
                        }
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: tabButton.modelData.label
                            font.pixelSize: Theme.fontSmall
                            color: tabButton.checked ? tabButton.Material.accentColor : Theme.textHint
                        }
                    }
                    Keys.onReturnPressed: dashboard.openTab(tabButton.index)
                    Keys.onEnterPressed: dashboard.openTab(tabButton.index)
                    Item {
                        anchors.fill: parent
                        visible: tabButton.visualFocus
                        FocusRing { outset: -3 }
                    }
                }
            }
            // qmllint enable unqualified
        }

        UpdateBanner {
            Layout.fillWidth: true
            banner: dashboard.screenState.updateBanner
        }

        ProblemStrip {
            objectName: "lanProblem"
            Layout.fillWidth: true
            text: dashboard.screenState.lanProblem
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            SurveysTab { id: surveysTab; tab: dashboard.screenState.surveys }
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
