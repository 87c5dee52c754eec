import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvaro

// One survey: plate, what of it is on this PC, owner, date, counts and the open-folder button.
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
    // SurveyCardData::OnPc: 0 nothing here and nothing coming, 1 some of it, 2 all of it.
    required property int onPc
    required property string pcText
    required property string pcLines
    required property string pcSummary
    readonly property bool allOnPc: onPc === 2
    signal openFolder()
    // The card came into view: the survey's files are looked at again.
    signal shown()

    implicitHeight: column.implicitHeight + 2 * Theme.margin
    radius: Theme.radius
    color: Theme.surface
    border.color: allOnPc ? Theme.savedBorder : Theme.border
    border.width: allOnPc ? 2 : 1
    Accessible.role: Accessible.ListItem
    Accessible.name: card.surveyLine !== "" ? card.surveyLine
                     : card.ownerName === "" ? card.vehicleNumber : card.vehicleNumber + " " + card.ownerName
    Accessible.description: card.pcSummary
    Component.onCompleted: card.shown()

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.margin
        spacing: 8

        // Plate and what this PC holds. The status is anchored to the plate's right edge, so
        // the two cannot be drawn over each other at any width, on the first frame as later.
        Item {
            Layout.fillWidth: true
            implicitHeight: Math.max(plateBadge.implicitHeight, status.implicitHeight)
            // The number plate, sized from its texts alone.
            Rectangle {
                id: plateBadge
                objectName: "plateBadge"
                anchors.left: parent.left
                anchors.top: parent.top
                width: implicitWidth
                height: implicitHeight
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
            // Right-aligned lines that wrap in whatever width the plate leaves.
            Column {
                id: status
                objectName: "pcStatus"
                visible: card.onPc !== 0
                anchors.left: plateBadge.right
                anchors.leftMargin: 8
                anchors.right: parent.right
                anchors.top: parent.top
                spacing: 2
                Accessible.role: Accessible.StaticText
                Accessible.name: card.pcSummary
                Rectangle {
                    objectName: "allOnPcBadge"
                    visible: card.allOnPc
                    anchors.right: parent.right
                    width: Math.min(parent.width, allRow.implicitWidth + 18)
                    height: Math.max(24, allRow.implicitHeight + 8)
                    radius: 12
                    color: Theme.successSurface
                    RowLayout {
                        id: allRow
                        anchors.fill: parent
                        anchors.leftMargin: 7
                        anchors.rightMargin: 11
                        spacing: 4
                        Icon { name: "check_circle"; size: 14; color: Theme.successText }
                        Label {
                            Layout.fillWidth: true
                            Accessible.ignored: true // the status reads its words once
                            text: card.pcText
                            color: Theme.successText
                            font.pixelSize: Theme.fontCaption
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                    }
                }
                // Amber for a survey not all here; beside the tick, only what else there is
                // to know (a second folder, files no survey could be given).
                Label {
                    objectName: "pcLines"
                    visible: text !== ""
                    Accessible.ignored: true // the status reads its words once
                    width: status.width
                    horizontalAlignment: Text.AlignRight
                    text: card.pcLines
                    textFormat: Text.PlainText
                    color: card.allOnPc ? Theme.textSecondary : Theme.warningText
                    font.pixelSize: Theme.fontCaption
                    font.bold: !card.allOnPc
                    wrapMode: Text.Wrap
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
