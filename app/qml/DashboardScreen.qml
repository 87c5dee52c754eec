import QtQuick
import QtQuick.Controls

Item {
    objectName: "DashboardScreen"
    property QtObject screenState

    Label {
        anchors.centerIn: parent
        text: screenState ? screenState.title : ""
        font.pixelSize: 22
        font.bold: true
    }
}
