/*
 * Turns text into QR images and carries that text through an image address: qrImageSource packs it
 * into the id, and QrImageProvider unpacks it and calls renderQrCode, so both sides must keep the
 * same base64 options.
 */
#include "qr_code.h"

#include "kelvaro/platform/error.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace kelvaro::app {

QImage renderQrCode(const QString &text, int size) {
    const QByteArray utf8 = text.toUtf8();
    // The deleter frees the library's code on each way out, including the throw below.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_L), &QRcode_free);
    if (!code)
        throw Error(QStringLiteral("The QR code cannot hold %1 bytes of text").arg(utf8.size()));

    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const int modules = code->width;
    // Whole pixels leave a remainder: 21 modules in 250 pixels get 11 each, 231 in all, and the
    // offset of 9 centres them.
    const int modulePixels = std::max(1, size / modules);
    const int offset = std::max(0, (size - modulePixels * modules) / 2);
    QPainter painter(&image);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // The lowest bit of each byte is the module's colour.
            if (code->data[y * modules + x] & 1)
                painter.fillRect(offset + x * modulePixels, offset + y * modulePixels, modulePixels, modulePixels,
                                 Qt::black);
        }
    }
    return image;
}

QString qrImageSource(const QString &text) {
    return QStringLiteral("image://qr/")
        + QString::fromLatin1(text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QImage QrImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize) {
    const QString text = QString::fromUtf8(QByteArray::fromBase64(
        id.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const int side = requestedSize.isValid() ? std::max(requestedSize.width(), requestedSize.height()) : 250;
    QImage image;
    // No encoding error leaves through Qt Quick, which makes this call; the view gets a blank
    // image of the same size instead.
    try {
        image = renderQrCode(text, side);
    } catch (const std::exception &) {
        image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    if (size)
        *size = image.size();
    return image;
}

} // namespace kelvaro::app
