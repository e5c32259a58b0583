// The pure parts of remote support: the published file, the input player's
// plan, the frame rules and the panel's texts.
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include "app/support/desktopstate.h"
#include "app/support/frame.h"
#include "app/support/inputevents.h"
#include "app/support/supportmodel.h"
#include "base/encoding.h"

namespace tavrin::app::support {
namespace {

using platform::InputAction;
using Kind = platform::InputAction::Kind;
using Json = nlohmann::json;

// Each case pairs a whole file text with whether decoding must succeed. Extra keys at any level
// are accepted and a null offer or notice counts as absent, while a missing required key or a type
// mismatch anywhere fails.
TEST(DesktopState, Decoding) {
  struct Case {
    std::string what, text;
    bool ok;
  } cases[] = {
      {"minimal", R"({"url":"http://127.0.0.1:5","session":"s"})", true},
      {"with offer and notice, extra keys",
       R"({"url":"u","session":"s","support":{"session_id":"a","technician":"Ann","mode":"view","expires_at":9,"x":1},"restart":{"id":"r","application":"Editor","created_at":"2026-01-01T00:00:00Z"},"other":[]})",
       true},
      {"null offer and notice", R"({"url":"u","session":"s","support":null,"restart":null})", true},
      {"missing url", R"({"session":"s"})", false},
      {"session a number", R"({"url":"u","session":5})", false},
      {"offer missing expires_at", R"({"url":"u","session":"s","support":{"session_id":"a","technician":"Ann","mode":"view"}})", false},
      {"expires_at a string", R"({"url":"u","session":"s","support":{"session_id":"a","technician":"Ann","mode":"view","expires_at":"9"}})", false},
      {"offer an array", R"({"url":"u","session":"s","support":[]})", false},
      {"notice missing application", R"({"url":"u","session":"s","restart":{"id":"r"}})", false},
      {"not JSON", "{", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(DecodeDesktopState(c.text)), c.ok) << c.what;
  // Case 1 is the fullest valid file, decoded again to check that field values, not just success,
  // come through.
  auto s = DecodeDesktopState(cases[1].text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->support->technician, "Ann");
  EXPECT_EQ(s->support->expiresAt, 9);
  EXPECT_EQ(s->restart->application, "Editor");
}

// Pins the table size, a few codes and the modifier bit arithmetic: ctrl 0x40000 | alt 0x80000 =
// 0xC0000, "hyper" and the number 3 add nothing, and a bare string instead of an array gives 0.
TEST(InputEvents, KeyTableAndModifiers) {
  EXPECT_EQ(Keys().size(), 73u);
  EXPECT_EQ(Keys().at("KeyZ"), 6);
  EXPECT_EQ(Keys().at("ArrowUp"), 126);
  EXPECT_EQ(Keys().at("F1"), 122);
  EXPECT_EQ(ModifierFlags(Json::parse(R"(["meta","shift"])")), 0x120000u);
  EXPECT_EQ(ModifierFlags(Json::parse(R"(["ctrl","alt","hyper",3])")), 0xC0000u);
  EXPECT_EQ(ModifierFlags(Json("shift")), 0u);
}

TEST(InputEvents, Plans) {
  // The display is offset to (100, 50) so the checks prove that positions add left and top and
  // that the far edge is at left + width - 1.
  const QRect display(100, 50, 2560, 1440);
  auto plan = [&](const char* text) { return PlanEvent(Json::parse(text), display); };
  auto kinds = [](const std::vector<InputAction>& v) {
    std::vector<Kind> k;
    for (const auto& a : v) k.push_back(a.kind);
    return k;
  };

  // Positions are clamped fractions of the display, edges included.
  auto m = plan(R"({"type":"move","x":1.5,"y":-0.2})");
  ASSERT_EQ(m.size(), 1u);
  // x = 1.5 caps to 1, giving 100 + 2559, and y = -0.2 falls to 0, giving the top edge at 50.
  EXPECT_EQ(m[0].position, QPointF(100 + 2559, 50));
  // A string coordinate counts as 0; the event is not rejected.
  m = plan(R"({"type":"move","x":0.5,"y":"half"})");
  EXPECT_EQ(m[0].position, QPointF(100 + 2559 * 0.5, 50));

  auto click = plan(R"({"type":"click","x":0,"y":1,"button":"right"})");
  EXPECT_EQ(kinds(click), (std::vector<Kind>{Kind::kMouseDown, Kind::kMouseUp}));
  EXPECT_TRUE(click[0].rightButton);
  EXPECT_EQ(click[1].position, QPointF(100, 50 + 1439));
  // "middle" is not "right", so it falls back to the left button; with no x and y the click lands
  // at the display's top-left.
  EXPECT_FALSE(plan(R"({"type":"click","button":"middle"})")[0].rightButton);

  // A double click is two down/up pairs, and the second pair carries clickState 2.
  auto dbl = plan(R"({"type":"double_click","x":0.1,"y":0.1})");
  ASSERT_EQ(dbl.size(), 4u);
  EXPECT_EQ(dbl[0].clickState, 1);
  EXPECT_EQ(dbl[1].clickState, 1);
  EXPECT_EQ(dbl[2].clickState, 2);
  EXPECT_EQ(dbl[3].clickState, 2);

  auto drag = plan(R"({"type":"drag","x":0,"y":0,"to_x":1,"to_y":1,"button":"right"})");
  EXPECT_EQ(kinds(drag), (std::vector<Kind>{Kind::kMouseDown, Kind::kMouseDragged, Kind::kMouseUp}));
  // The drag ignores "button":"right" and uses the left button.
  EXPECT_FALSE(drag[0].rightButton);
  EXPECT_EQ(drag[2].position, QPointF(100 + 2559, 50 + 1439));

  auto scroll = plan(R"({"type":"scroll","x":0,"y":0,"delta":-3})");
  EXPECT_EQ(kinds(scroll), (std::vector<Kind>{Kind::kMouseMoved, Kind::kScroll}));
  EXPECT_EQ(scroll[1].lines, -3);
  // 99999999999 exceeds INT32_MAX, so the line count is clamped; with no delta the plan still has
  // the move followed by a zero-line scroll.
  EXPECT_EQ(plan(R"({"type":"scroll","delta":99999999999})")[1].lines, INT32_MAX);
  EXPECT_EQ(plan(R"({"type":"scroll"})")[1].lines, 0);

  auto key = plan(R"({"type":"key","key":"KeyZ","modifiers":["meta","shift"]})");
  EXPECT_EQ(kinds(key), (std::vector<Kind>{Kind::kKeyDown, Kind::kKeyUp}));
  EXPECT_EQ(key[0].keyCode, 6);
  // The flags are checked on the key-up, which inherits them from the key-down.
  EXPECT_EQ(key[1].flags, 0x120000u);

  // An unknown key name, a missing key, an unknown type and a non-object event all plan nothing.
  EXPECT_TRUE(plan(R"({"type":"key","key":"KeyÄ"})").empty());
  EXPECT_TRUE(plan(R"({"type":"key"})").empty());
  EXPECT_TRUE(plan(R"({"type":"teleport","x":0.5})").empty());
  EXPECT_TRUE(plan(R"([1])").empty());
}

// Each display size is paired with the frame size it must give: the longest side is scaled down to
// 1440, smaller displays stay unchanged, sides are rounded down, and each side is at least 1.
TEST(Frame, SizeRule) {
  struct Case {
    QSize display, want;
  } cases[] = {
      {{2560, 1440}, {1440, 810}}, {{1280, 800}, {1280, 800}}, {{1440, 2560}, {810, 1440}},
      {{1440, 900}, {1440, 900}},  {{5120, 2880}, {1440, 810}}, {{3000, 1}, {1440, 1}},
      {{0, 0}, {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameSize(c.display), c.want) << c.display.width() << "x" << c.display.height();
}

// Reverses EncodeFrame for the checks, from Base64 back to bytes and then from JPEG to an image;
// bad Base64 gives a null image whose size cannot match.
QImage decodeFrame(const std::string& text) {
  auto bytes = DecodeBase64Std(text);
  if (!bytes) return {};
  QByteArray data(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()));
  QBuffer buf(&data);
  buf.open(QIODevice::ReadOnly);
  QImageReader reader(&buf, "jpeg");
  return reader.read();
}

TEST(Frame, EncodingStaysUnderTheRelayLimit) {
  // A calm screen goes at quality 0.55.
  QImage calm(1440, 810, QImage::Format_RGB32);
  // A single flat colour compresses far below the limit, so the first quality is used and the
  // frame keeps its full size.
  calm.fill(QColor(40, 90, 160));
  auto text = EncodeFrame(calm);
  ASSERT_TRUE(text);
  EXPECT_EQ(decodeFrame(*text).size(), QSize(1440, 810));

  // Noise is the worst case for JPEG: far over the limit at 0.55, so a lower
  // quality is used instead of a frame the relay would refuse.
  QImage noise(1440, 810, QImage::Format_RGB32);
  // The fixed seed makes the noise, and so the JPEG sizes, the same on every run.
  QRandomGenerator rng(7);
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) line[x] = 0xff000000u | rng.generate();
  }
  const std::string full = EncodeJpeg(noise, kFrameQuality);
  // This guards the premise: if noise at kFrameQuality already fit, the fallback qualities would
  // go untested. It uses the same Base64 length formula as EncodeFrame.
  ASSERT_GT((full.size() + 2) / 3 * 4, kMaxFrameText);
  text = EncodeFrame(noise);
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), kMaxFrameText);
  EXPECT_EQ(decodeFrame(*text).size(), QSize(1440, 810));

  // A null image cannot be encoded at any quality, so nothing is returned.
  EXPECT_FALSE(EncodeFrame(QImage()));
}

// Walks one model through the request, connecting and sharing states, checking each text as mode,
// busy and active change.
TEST(SupportModel, Texts) {
  SupportModel m;
  m.setTechnician(QStringLiteral("Alex"));
  EXPECT_EQ(SentenceText(m), QStringLiteral("Alex is requesting permission to view your main display."));
  EXPECT_EQ(AllowButtonText(m), QStringLiteral("Allow screen sharing"));
  EXPECT_EQ(StopButtonText(m), QStringLiteral("Decline"));
  EXPECT_EQ(TitleText(m), QStringLiteral("Remote support request"));
  EXPECT_EQ(SymbolName(m), QStringLiteral("person.crop.circle.badge.checkmark"));

  m.setMode(QStringLiteral("control"));
  EXPECT_EQ(SentenceText(m), QStringLiteral("Alex is requesting permission to view your main display and "
                                            "control your keyboard and mouse."));
  EXPECT_EQ(AllowButtonText(m), QStringLiteral("Allow view and control"));
  m.setBusy(true);
  // While busy, the allow button shows the connecting text instead of the mode's wording.
  EXPECT_EQ(AllowButtonText(m), QStringLiteral("Connecting\u2026"));
  m.setBusy(false);
  m.setActive(true);
  EXPECT_EQ(SentenceText(m), QStringLiteral("Alex can see your main display and use your keyboard and mouse."));
  EXPECT_EQ(TitleText(m), QStringLiteral("Your screen is being shared"));
  EXPECT_EQ(StopButtonText(m), QStringLiteral("Stop sharing"));
  EXPECT_EQ(SymbolName(m), QStringLiteral("display"));

  // The mode match is case-sensitive, so "Control" counts as screen only.
  m.setMode(QStringLiteral("Control"));  // any other word is screen only
  EXPECT_EQ(SentenceText(m), QStringLiteral("Alex can see your main display."));
  m.setActive(false);
  m.setTechnician(QString());
  // With an empty technician name the sentence starts with a bare space, because no fallback name
  // is inserted.
  EXPECT_EQ(SentenceText(m), QStringLiteral(" is requesting permission to view your main display."));

  EXPECT_EQ(RestartMessage(), QStringLiteral("Restart when you\u2019re ready"));
  EXPECT_EQ(RestartInformative(QStringLiteral("Safari")),
            QStringLiteral("Safari was changed by your IT team and needs a restart. Save your work, then "
                           "choose Restart from the Apple menu. Tavrin will not restart your Mac automatically."));
  EXPECT_EQ(RestartButton(), QStringLiteral("Got it"));
  EXPECT_EQ(QString::fromUtf8(kPanelTitle), QStringLiteral("Tavrin \u00b7 Remote support"));
}

}  // namespace
}  // namespace tavrin::app::support
