import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The product logo with a title beside it (row) or under it (column).
GridLayout {
    id: logoTitle

    property string title: "Kelvaro Computer"
    property int logoSize: 120
    property int cornerRadius: 24
    property int titleSize: 32
    property bool horizontal: false

    columns: horizontal ? 2 : 1
    rowSpacing: 16
    columnSpacing: 10

    Image {
        objectName: "logo"
        Layout.alignment: Qt.AlignHCenter | Qt.AlignVCenter
        Layout.preferredWidth: logoTitle.logoSize
        Layout.preferredHeight: logoTitle.logoSize
        sourceSize.width: logoTitle.logoSize
        sourceSize.height: logoTitle.logoSize
        source: "image://rounded/" + logoTitle.cornerRadius + "/Kelvaro/assets/images/kelvaro_logo.jpg"
        Accessible.role: Accessible.Graphic
        Accessible.name: "Kelvaro logo"
    }
    Label {
        Layout.alignment: logoTitle.horizontal ? Qt.AlignVCenter : Qt.AlignHCenter
        text: logoTitle.title
        font.pixelSize: logoTitle.titleSize
        font.bold: true
    }
}
