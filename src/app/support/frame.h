#pragma once
// One screen frame for the relay: the size to capture and the JPEG text.

#include <QImage>
#include <QSize>

#include <cstddef>
#include <optional>
#include <string>

namespace tavrin::app::support {

inline constexpr int kMaxFrameSide = 1440;
inline constexpr int kFrameQuality = 55;  // JPEG quality 0.55
// The relay refuses frame text above this many bytes.
inline constexpr size_t kMaxFrameText = 550000;

// The display's size scaled so that its longer side is at most 1440 pixels
// (never enlarged), each side at least 1.
QSize FrameSize(QSize display);

// The image as JPEG at quality 0.55 in standard Base64, or nothing when it
// cannot be encoded. When the text would exceed the relay's limit (a very
// busy screen), lower qualities are tried before giving up, so that a frame
// the relay would refuse, ending the session, is never sent.
std::optional<std::string> EncodeFrame(const QImage& image);

// The JPEG bytes at a given quality (0-100); empty on failure.
std::string EncodeJpeg(const QImage& image, int quality);

}  // namespace tavrin::app::support
