import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// Files arriving by either road: the live card, transfers in progress and recent ones.
ScrollView {
    id: transfersView

    required property TransfersTabState tab

    objectName: "transfersTab"
    contentWidth: availableWidth
    clip: true

    readonly property KeepFocusInView keeper: KeepFocusInView { flickable: transfersView.contentItem as Flickable }

    ColumnLayout {
        width: transfersView.availableWidth
        spacing: 10

        Item { Layout.preferredHeight: 2 }
        LiveSyncCard {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            tab: transfersView.tab
        }

        Notice {
            objectName: "transfersPlaceholder"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 40
            visible: transfersView.tab.isEmpty
            icon: "cloud_download"
            title: "फ़ाइलें प्राप्त करने के लिए तैयार"
            text: "मोबाइल से फोटो/वीडियो आते ही यहाँ लाइव प्रोग्रेस दिखाई देगी।"
        }

        RowLayout {
            visible: transfersView.tab.active.count > 0
            Layout.leftMargin: Theme.margin
            spacing: 6
            Rectangle { width: 8; height: 8; radius: 4; color: Theme.infoDot }
            Label { objectName: "activeHeading"; text: transfersView.tab.activeHeading; font.bold: true }
        }
        Repeater {
            model: transfersView.tab.active
            ActiveTransferCard {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.margin
                Layout.rightMargin: Theme.margin
            }
        }

        RowLayout {
            visible: transfersView.tab.recent.count > 0
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            Label { objectName: "recentHeading"; Layout.fillWidth: true; text: transfersView.tab.recentHeading; font.bold: true }
            Label {
                objectName: "showingNote"
                visible: text !== ""
                text: transfersView.tab.showingNote
                color: Theme.textHint
                font.pixelSize: Theme.fontSmall
            }
        }
        // The delegate reaches the tab by its id (qmllint of Qt 6.4 cannot follow it).
        // qmllint disable unqualified
        Repeater {
            model: transfersView.tab.recent
            RecentTransferCard {
                id: recentCard
                required property int index
                Layout.fillWidth: true
                Layout.leftMargin: Theme.margin
                Layout.rightMargin: Theme.margin
                onOpenFile: transfersView.tab.openRecent(recentCard.index)
            }
        }
        // qmllint enable unqualified
        ActionButton {
            objectName: "loadMore"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: transfersView.availableWidth - 2 * Theme.margin
            iconName: "expand_more"
            visible: transfersView.tab.loadMoreText !== ""
            text: transfersView.tab.loadMoreText
            flat: true
            onClicked: transfersView.tab.loadMore()
        }
        Item { Layout.preferredHeight: 12 }
    }
}
