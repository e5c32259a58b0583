/*
 * Sizes and encodes screen frames for the relay. FrameSize picks the capture size, EncodeJpeg
 * writes a QImage to JPEG bytes in memory, and EncodeFrame retries EncodeJpeg at falling qualities
 * until the Base64 length fits kMaxFrameText.
 */
#include "app/support/frame.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

#include <algorithm>
#include <cmath>

#include "base/encoding.h"

namespace tavrin::app::support {

QSize FrameSize(QSize display) {
  const int longest = std::max(display.width(), display.height());
  // For example, 2560x1440 gives scale 1440/2560 = 0.5625, so 1440x810; 3000x1 gives height
  // floor(0.48) = 0, which the max below raises to 1, and 0x0 keeps scale 1 and becomes 1x1.
  const double scale = longest > 0 ? std::min(double(kMaxFrameSide) / longest, 1.0) : 1.0;
  const int w = std::max(1, int(std::floor(display.width() * scale)));
  const int h = std::max(1, int(std::floor(display.height() * scale)));
  return {w, h};
}

std::string EncodeJpeg(const QImage& image, int quality) {
  if (image.isNull()) return {};
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return {};
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  if (!writer.write(image)) return {};
  return bytes.toStdString();
}

std::optional<std::string> EncodeFrame(const QImage& image) {
  for (int quality : {kFrameQuality, 40, 25, 10}) {
    const std::string jpeg = EncodeJpeg(image, quality);
    // A failed encoding is not retried at a lower quality; only an oversized one is.
    if (jpeg.empty()) return std::nullopt;
    // Base64 grows by a third: check before encoding.
    if ((jpeg.size() + 2) / 3 * 4 > kMaxFrameText) continue;
    return Base64Std(std::string_view(jpeg));
  }
  return std::nullopt;
}

}  // namespace tavrin::app::support
