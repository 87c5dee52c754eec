import QtQuick

// A white card with rounded corners and a light border; its children are its content.
Rectangle {
    radius: 16
    color: "white"
    border.color: "#E0E0E0"
}
