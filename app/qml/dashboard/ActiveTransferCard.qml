import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One file being received: source, name, percentage, bar, sizes, speed and time left.
Rectangle {
    id: card

    required property string fileName
    required property bool isDirect
    required property real progress
    required property string percentText
    required property string sizeText
    required property string rateText

    implicitHeight: column.implicitHeight + 20
    radius: 10
    color: "#F1F8E9"
    border.color: "#C5E1A5"
    Accessible.role: Accessible.ListItem
    Accessible.name: card.fileName + " " + card.percentText

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 10
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            Icon { name: card.isDirect ? "bolt" : "cloud_download"; color: card.isDirect ? "#EF6C00" : "#1565C0" }
            Label { Layout.fillWidth: true; text: card.fileName; font.bold: true; elide: Text.ElideRight }
            Label { text: card.percentText; color: "#2E7D32"; font.bold: true }
        }
        ProgressBar {
            Layout.fillWidth: true
            value: card.progress
            Material.accent: "#43A047"
            Accessible.name: card.fileName
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: card.sizeText; font.pixelSize: 12; color: "#616161" }
            Item { Layout.fillWidth: true }
            Label { text: card.rateText; font.pixelSize: 12; color: "#616161" }
        }
    }
}
