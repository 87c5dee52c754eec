import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// "Update v1.0.4 Available" with its button; a thin bar while the installer downloads.
Pane {
    id: bannerView

    required property UpdateBannerState banner

    objectName: "updateBanner"
    visible: banner.visible
    padding: 8
    Material.background: "#E3F2FD"

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Icon { name: "system_update"; color: "#1565C0" }
            Label {
                Layout.fillWidth: true
                text: bannerView.banner.title
                font.bold: true
                elide: Text.ElideRight
            }
            Button {
                Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
                objectName: "updateButton"
                text: bannerView.banner.buttonText
                enabled: !bannerView.banner.isDownloading
                highlighted: true
                onClicked: bannerView.banner.startUpdateInstall()
            }
        }
        ProgressBar {
            Layout.fillWidth: true
            visible: bannerView.banner.isDownloading
            indeterminate: bannerView.banner.downloadProgress <= 0
            value: bannerView.banner.downloadProgress
            Accessible.name: "Update download"
        }
    }
}
