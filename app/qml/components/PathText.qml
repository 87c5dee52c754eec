import QtQuick
import QtQuick.Controls
import Kelvaro

// A file or folder path in a fixed-width font. It wraps after a separator (or at a space),
// never inside a name, and can be selected and copied; when one name alone is wider than a
// line, the path is shown on one line cut in the middle instead.
Item {
    id: pathView

    property string path
    property color color: Theme.text
    property int pixelSize: Theme.fontCaption

    readonly property bool cutInTheMiddle: widestName() > width
    implicitHeight: cutInTheMiddle ? cut.implicitHeight : whole.implicitHeight
    implicitWidth: whole.implicitWidth

    Accessible.role: Accessible.StaticText
    Accessible.name: path

    function widestName(): real {
        let widest = 0
        for (const name of path.split(/[\/\\ ]/))
            widest = Math.max(widest, metrics.advanceWidth(name + "/"))
        return widest
    }

    FontMetrics { id: metrics; font: whole.font }

    TextEdit {
        id: whole
        objectName: "pathText"
        visible: !pathView.cutInTheMiddle
        width: pathView.width
        text: pathView.path
        readOnly: true
        selectByMouse: true
        // Qt breaks after "/" and at spaces; "Wrap" would break inside a name as well.
        wrapMode: TextEdit.WordWrap
        textFormat: TextEdit.PlainText
        font.family: "monospace"
        font.pixelSize: pathView.pixelSize
        color: pathView.color
        Accessible.ignored: true
    }
    Label {
        id: cut
        visible: pathView.cutInTheMiddle
        width: pathView.width
        text: pathView.path
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        font: whole.font
        color: pathView.color
        Accessible.ignored: true
    }
}
