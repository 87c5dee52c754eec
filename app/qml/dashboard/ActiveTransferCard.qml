import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// One file being received: source, name, percentage, bar, sizes, speed and time left; a
// transfer that has stalled says so instead of speed and time, and its figures turn amber.
Rectangle {
    id: card

    required property string fileName
    required property bool isDirect
    required property real progress
    required property bool paused
    required property string percentText
    required property string sizeText
    required property string rateText

    implicitHeight: column.implicitHeight + 20
    radius: 10
    color: card.paused ? Theme.warningSurface : Theme.successCard
    border.color: card.paused ? Theme.warningBorder : Theme.successCardBorder
    Accessible.role: Accessible.ListItem
    Accessible.name: card.fileName + " " + card.percentText
    Accessible.description: card.rateText

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            Icon { name: card.isDirect ? "bolt" : "cloud_download"; color: card.isDirect ? Theme.warning : Theme.info }
            Label { Layout.fillWidth: true; text: card.fileName; textFormat: Text.PlainText; font.bold: true; elide: Text.ElideRight }
            Label { objectName: "percent"; text: card.percentText; color: card.paused ? Theme.warning : Theme.successText; font.bold: true }
        }
        ProgressBar {
            Layout.fillWidth: true
            value: card.progress
            Material.accent: card.paused ? Theme.warning : Theme.success
            Accessible.name: card.fileName
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: card.sizeText; font.pixelSize: Theme.fontCaption; color: card.paused ? Theme.warning : Theme.textSecondary }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "rate"
                text: card.rateText
                font.pixelSize: Theme.fontCaption
                font.bold: card.paused
                color: card.paused ? Theme.warning : Theme.textSecondary
            }
        }
    }
}
