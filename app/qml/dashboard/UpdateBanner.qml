import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// "Update v1.0.4 Available" with its button; a thin bar while the installer downloads; where
// the installer lies when the system did not take it.
Pane {
    id: bannerView

    required property UpdateBannerState banner

    objectName: "updateBanner"
    visible: banner.visible
    padding: 8
    // A background of its own: a Material background here would pass to the button as well.
    background: Rectangle { color: Theme.infoSurface }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Icon { name: "system_update"; color: Theme.info }
            Label {
                Layout.fillWidth: true
                text: bannerView.banner.title
                font.bold: true
                wrapMode: Text.Wrap
            }
            ActionButton {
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
        // The download arrived but the installer did not open it: why, and the file to open
        // by hand, for as long as the banner stays.
        ColumnLayout {
            objectName: "downloadedFile"
            Layout.fillWidth: true
            visible: bannerView.banner.downloadedFile !== ""
            spacing: 4
            Label {
                objectName: "handOverFailure"
                Layout.fillWidth: true
                text: bannerView.banner.handOverFailure
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.failureText
                font.pixelSize: Theme.fontCaption
            }
            // The path has the banner's whole width, so it wraps rather than being cut.
            PathText {
                objectName: "installerPath"
                Layout.fillWidth: true
                path: bannerView.banner.downloadedFile
            }
            ActionButton {
                objectName: "openDownloadFolder"
                flat: true
                iconName: "folder"
                text: "फ़ोल्डर खोलें (Open Folder)"
                onClicked: bannerView.banner.openDownloadFolder()
            }
        }
    }
}
