import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// One survey: plate, "on this PC" badge, owner, date, counts and the open-folder button.
Rectangle {
    id: card

    required property int index
    required property string surveyId
    required property string vehicleNumber
    required property string ownerName
    required property string dateText
    required property string photoText
    required property string videoText
    required property string totalText
    required property string surveyLine
    required property bool onPc
    signal openFolder()

    implicitHeight: column.implicitHeight + 2 * Theme.margin
    radius: Theme.radius
    color: Theme.surface
    border.color: onPc ? Theme.savedBorder : Theme.border
    border.width: onPc ? 2 : 1
    Accessible.role: Accessible.ListItem
    Accessible.name: card.surveyLine !== "" ? card.surveyLine
                     : card.ownerName === "" ? card.vehicleNumber : card.vehicleNumber + " " + card.ownerName

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.margin
        spacing: 8

        // Plate and badge: each keeps at least its own width, so they sit side by side and
        // can never be drawn over each other.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            // The number plate, sized from its texts alone (no positioner that settles a frame late).
            Rectangle {
                objectName: "plateBadge"
                Layout.minimumWidth: implicitWidth
                implicitWidth: tag.width + plate.implicitWidth + 18
                implicitHeight: 30
                radius: 4
                color: Theme.plate
                border.color: Theme.plateBorder
                border.width: 2
                Rectangle {
                    id: tag
                    anchors.left: parent.left
                    anchors.leftMargin: 6
                    anchors.verticalCenter: parent.verticalCenter
                    width: ind.implicitWidth + 6
                    height: 20
                    radius: 2
                    color: Theme.plateTag
                    Label { id: ind; anchors.centerIn: parent; text: "IND"; color: Theme.textOnAccent; font.pixelSize: 9; font.bold: true }
                }
                Label {
                    id: plate
                    objectName: "plate"
                    anchors.left: tag.right
                    anchors.leftMargin: 6
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.vehicleNumber
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: Font.Black
                    color: Theme.text
                }
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "savedBadge"
                visible: card.onPc
                Layout.minimumWidth: implicitWidth
                implicitWidth: tick.width + savedLabel.implicitWidth + 18
                implicitHeight: 24
                radius: 12
                color: Theme.successSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: savedLabel.text
                Icon {
                    id: tick
                    anchors.left: parent.left
                    anchors.leftMargin: 7
                    anchors.verticalCenter: parent.verticalCenter
                    name: "check_circle"
                    size: 14
                    color: Theme.successText
                }
                Label {
                    id: savedLabel
                    anchors.left: tick.right
                    anchors.leftMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    text: "PC पर सेव"
                    color: Theme.successText
                    font.pixelSize: Theme.fontCaption
                    font.bold: true
                }
            }
        }
        RowLayout {
            visible: card.ownerName !== ""
            spacing: 6
            Icon { name: "person"; size: 16; color: Theme.textHint }
            Label { Layout.fillWidth: true; text: card.ownerName; textFormat: Text.PlainText; elide: Text.ElideRight; maximumLineCount: 1 }
        }
        // Neither plate nor owner: the survey's identifier tells it apart.
        RowLayout {
            visible: card.surveyLine !== ""
            spacing: 6
            Icon { name: "tag"; size: 16; color: Theme.textHint }
            Label {
                objectName: "surveyLine"
                Layout.fillWidth: true
                text: card.surveyLine
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }
        RowLayout {
            visible: card.dateText !== ""
            spacing: 6
            Icon { name: "schedule"; size: 16; color: Theme.textHint }
            Label { text: card.dateText; color: Theme.textSecondary; font.pixelSize: Theme.fontCaption }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            CountChip { color: Theme.photoChip; foreground: Theme.photoChipText; icon: "photo_camera"; text: card.photoText }
            CountChip { color: Theme.videoChip; foreground: Theme.videoChipText; icon: "videocam"; text: card.videoText }
            Item { Layout.fillWidth: true }
            Label { text: card.totalText; font.bold: true }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.divider }
        ActionButton {
            Layout.fillWidth: true
            flat: true
            iconName: "folder"
            text: "फ़ोल्डर खोलें (Open Folder)"
            onClicked: card.openFolder()
        }
    }
}
