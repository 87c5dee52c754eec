import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One survey: plate, "on this PC" badge, owner, date, counts and the open-folder button.
Rectangle {
    id: card

    required property int index
    required property string vehicleNumber
    required property string ownerName
    required property string dateText
    required property string photoText
    required property string videoText
    required property string totalText
    required property bool onPc
    signal openFolder()

    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: "white"
    border.color: onPc ? "#64B5F6" : "#E0E0E0"
    border.width: onPc ? 2 : 1
    Accessible.role: Accessible.ListItem
    Accessible.name: card.ownerName === "" ? card.vehicleNumber : card.vehicleNumber + " " + card.ownerName

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            // The number plate.
            Rectangle {
                implicitWidth: plate.implicitWidth + 12
                implicitHeight: 30
                radius: 4
                color: "#FFEB3B"
                border.color: "#C7A600"
                border.width: 2
                Row {
                    id: plate
                    anchors.centerIn: parent
                    spacing: 6
                    Rectangle {
                        width: ind.implicitWidth + 6
                        height: 20
                        radius: 2
                        color: "#0D47A1"
                        anchors.verticalCenter: parent.verticalCenter
                        Label { id: ind; anchors.centerIn: parent; text: "IND"; color: "white"; font.pixelSize: 9; font.bold: true }
                    }
                    Label {
                        objectName: "plate"
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.vehicleNumber
                        font.pixelSize: 15
                        font.weight: Font.Black
                        color: "#212121"
                    }
                }
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                visible: card.onPc
                implicitWidth: saved.implicitWidth + 14
                implicitHeight: 24
                radius: 12
                color: "#E8F5E9"
                Accessible.role: Accessible.StaticText
                Accessible.name: savedLabel.text
                Row {
                    id: saved
                    anchors.centerIn: parent
                    spacing: 4
                    Icon { name: "check_circle"; size: 14; color: "#2E7D32"; anchors.verticalCenter: parent.verticalCenter }
                    Label { id: savedLabel; text: "PC पर सेव"; color: "#2E7D32"; font.pixelSize: 12; font.bold: true }
                }
            }
        }
        RowLayout {
            visible: card.ownerName !== ""
            spacing: 6
            Icon { name: "person"; size: 16; color: "grey" }
            Label { Layout.fillWidth: true; text: card.ownerName; elide: Text.ElideRight; maximumLineCount: 1 }
        }
        RowLayout {
            visible: card.dateText !== ""
            spacing: 6
            Icon { name: "schedule"; size: 16; color: "grey" }
            Label { text: card.dateText; color: "#616161"; font.pixelSize: 12 }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            CountChip { color: "#E3F2FD"; foreground: "#1565C0"; icon: "photo_camera"; text: card.photoText }
            CountChip { color: "#F3E5F5"; foreground: "#6A1B9A"; icon: "videocam"; text: card.videoText }
            Item { Layout.fillWidth: true }
            Label { text: card.totalText; font.bold: true }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: "#EEEEEE" }
        Button {
            Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
            Layout.fillWidth: true
            flat: true
            text: "फ़ोल्डर खोलें (Open Folder)"
            onClicked: card.openFolder()
        }
    }
}
