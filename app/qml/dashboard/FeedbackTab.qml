import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kelvaro

// A suggestion, a bug report or a request to contact the developers.
ScrollView {
    id: feedbackView

    required property FeedbackTabState tab
    readonly property bool contact: tab.category === "contact_dev"

    objectName: "feedbackTab"
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: Math.min(feedbackView.availableWidth, 820)
        x: (feedbackView.availableWidth - width) / 2
        spacing: 12

        Item { Layout.preferredHeight: 2 }

        Rectangle {
            objectName: "feedbackHeader"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            implicitHeight: header.implicitHeight + 28
            radius: 12
            color: Qt.lighter(feedbackView.tab.themeColor, 1.85)
            border.color: feedbackView.tab.themeColor
            Behavior on color { ColorAnimation { duration: 250 } }
            Behavior on border.color { ColorAnimation { duration: 250 } }
            RowLayout {
                id: header
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 14
                spacing: 12
                Icon {
                    Layout.alignment: Qt.AlignTop
                    name: feedbackView.tab.category === "bug" ? "bug_report" : feedbackView.contact ? "handshake" : "lightbulb"
                    size: 30
                    color: feedbackView.tab.themeColor
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label { Layout.fillWidth: true; text: feedbackView.tab.headerTitle; font.bold: true; font.pixelSize: 16; wrapMode: Text.Wrap }
                    Label { Layout.fillWidth: true; text: feedbackView.tab.headerText; wrapMode: Text.Wrap; color: "#424242" }
                }
            }
        }

        Label {
            Layout.leftMargin: 12
            text: "आप किस उद्देश्य से संदेश भेजना चाहते हैं?"
            font.bold: true
        }
        Flow {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            spacing: 8
            // Delegates reach the tab through the view's id (qmllint of Qt 6.4 cannot follow it).
            // qmllint disable unqualified
            Repeater {
                model: [
                    { key: "suggestion", label: "सुझाव या नया विचार (Suggestion)" },
                    { key: "bug", label: "समस्या या बग रिपोर्ट (Bug Report)" },
                    { key: "contact_dev", label: "डेवलपर से संपर्क / नया प्रोजेक्ट (Contact Developer)" }
                ]
                RadioButton {
                    id: chip
                    required property var modelData
                    text: chip.modelData.label
                    checked: feedbackView.tab.category === chip.modelData.key
                    onClicked: feedbackView.tab.category = chip.modelData.key
                }
            }
            // qmllint enable unqualified
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            implicitHeight: phoneBox.implicitHeight + 24
            radius: 10
            color: feedbackView.contact ? "#E8EAF6" : "#FAFAFA"
            border.color: feedbackView.contact ? feedbackView.tab.themeColor : "#E0E0E0"
            border.width: feedbackView.contact ? 2 : 1
            ColumnLayout {
                id: phoneBox
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Icon { name: "phone"; color: feedbackView.tab.themeColor }
                    Label { Layout.fillWidth: true; text: feedbackView.tab.phoneLabel; font.bold: true; wrapMode: Text.Wrap }
                }
                Label { Layout.fillWidth: true; text: feedbackView.tab.phoneHelp; color: "grey"; font.pixelSize: 12; wrapMode: Text.Wrap }
                RowLayout {
                    Layout.fillWidth: true
                    Label { text: "+91"; font.bold: true }
                    TextField {
                        objectName: "phone"
                        Layout.fillWidth: true
                        placeholderText: "98765 43210"
                        inputMethodHints: Qt.ImhDialableCharactersOnly
                        text: feedbackView.tab.phone
                        onTextEdited: feedbackView.tab.phone = text
                        Accessible.name: feedbackView.tab.phoneLabel
                    }
                }
            }
        }

        Label { Layout.leftMargin: 12; Layout.rightMargin: 12; Layout.fillWidth: true; text: feedbackView.tab.descriptionLabel; font.bold: true; wrapMode: Text.Wrap }
        TextArea {
            objectName: "message"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.minimumHeight: font.pixelSize * 1.5 * 4 + topPadding + bottomPadding
            Layout.maximumHeight: font.pixelSize * 1.5 * 7 + topPadding + bottomPadding
            placeholderText: feedbackView.tab.descriptionHint
            wrapMode: TextEdit.Wrap
            text: feedbackView.tab.message
            onTextChanged: if (text !== feedbackView.tab.message) feedbackView.tab.message = text
            Accessible.name: feedbackView.tab.descriptionLabel
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Icon { name: "attach_file"; color: "grey" }
            Label { Layout.fillWidth: true; text: feedbackView.tab.attachmentLabel; wrapMode: Text.Wrap }
            Button {
                Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
                objectName: "addScreenshots"
                text: "+ जोड़ें (+ Add)"
                flat: true
                onClicked: feedbackView.tab.pickScreenshots()
            }
        }
        Row {
            Layout.leftMargin: 12
            visible: feedbackView.tab.screenshots.length > 0
            spacing: 8
            // qmllint disable unqualified
            Repeater {
                model: feedbackView.tab.screenshots
                Item {
                    id: thumbnail
                    required property int index
                    required property string modelData
                    width: 80
                    height: 80
                    Image {
                        anchors.fill: parent
                        source: "file://" + thumbnail.modelData
                        fillMode: Image.PreserveAspectCrop
                        sourceSize.width: 160
                        sourceSize.height: 160
                        asynchronous: true
                        Accessible.role: Accessible.Graphic
                        Accessible.name: thumbnail.modelData.split("/").pop()
                    }
                    RoundButton {
                        Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
                        anchors.top: parent.top
                        anchors.right: parent.right
                        width: 22
                        height: 22
                        padding: 0
                        text: "\u2715"
                        font.pixelSize: 10
                        Accessible.name: "Remove " + thumbnail.modelData.split("/").pop()
                        onClicked: feedbackView.tab.removeScreenshot(thumbnail.index)
                    }
                }
            }
            // qmllint enable unqualified
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Icon { Layout.alignment: Qt.AlignTop; name: "lock"; size: 16; color: "#2E7D32" }
            Label {
                Layout.fillWidth: true
                text: "गोपनीयता आश्वासन: आपके द्वारा भेजा गया संदेश सीधे हमारी तकनीकी टीम को प्राप्त होता है। यह अन्य किसी उपयोगकर्ता को नहीं दिखता।"
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: "#616161"
            }
        }

        Button {
            Accessible.onPressAction: clicked() // a screen reader's press (Qt 6.4 does not click by itself)
            id: send
            objectName: "send"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            enabled: !feedbackView.tab.isSubmitting
            text: feedbackView.tab.isSubmitting ? "भेज रहे हैं..." : feedbackView.tab.sendText
            Material.background: feedbackView.tab.themeColor
            Material.foreground: "white"
            contentItem: RowLayout {
                spacing: 8
                Item { Layout.fillWidth: true }
                BusyIndicator {
                    visible: feedbackView.tab.isSubmitting
                    running: visible
                    implicitWidth: 20
                    implicitHeight: 20
                    Material.accent: "white"
                }
                Icon {
                    visible: !feedbackView.tab.isSubmitting
                    name: feedbackView.contact ? "handshake" : "send"
                    color: "white"
                }
                Label { text: send.text; color: "white"; font.bold: true }
                Item { Layout.fillWidth: true }
            }
            onClicked: feedbackView.tab.submit()
        }
        Item { Layout.preferredHeight: 16 }
    }

    FeedbackSuccessDialog { id: thanks }
    Connections {
        target: feedbackView.tab
        function onSuccessDialogRequested(contactRequest: bool) {
            thanks.contactRequest = contactRequest
            thanks.open()
        }
    }
}
