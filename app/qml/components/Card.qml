import QtQuick
import Kelvaro

// A white card with rounded corners and a light border; its children are its content.
Rectangle {
    radius: 16
    color: Theme.surface
    border.color: Theme.border
}
