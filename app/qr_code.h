#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace kelvaro::app {

// The QR code of `text` (UTF-8, error correction level L, the smallest version that holds
// it) as black square modules on a transparent `size` × `size` image. Modules are whole
// pixels, centred, so scanners see sharp edges. Throws when the text cannot be encoded.
QImage renderQrCode(const QString &text, int size);

// "image://qr/<base64url of the text>": the view asks for codes by this address.
QString qrImageSource(const QString &text);

class QrImageProvider : public QQuickImageProvider {
public:
    QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace kelvaro::app
