/*
 * Tests the encoders: Base64 round trips and exact outputs in both alphabets, strict rejection of
 * malformed input, hex case handling, Go-style quoting and UTF-8 validity.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, RoundTripsBothAlphabets) {
  // Lengths 0 to 6 cover every remainder modulo 3, and the last input adds high bytes and a NUL.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd\x00\x01"}) {
    EXPECT_EQ(str(DecodeBase64Std(Base64Std(s)).value()), s);
    EXPECT_EQ(str(DecodeBase64URLRaw(Base64URLRaw(s)).value()), s);
  }
  EXPECT_EQ(Base64Std("fo"), "Zm8=");
  EXPECT_EQ(Base64URLRaw("fo"), "Zm8");
  EXPECT_EQ(Base64Std("\xfb\xff"), "+/8=");
  // The same bytes show "+/" swapped for "-_" and the padding dropped.
  EXPECT_EQ(Base64URLRaw("\xfb\xff"), "-_8");
  // 32 random bytes give the 43-character session token form.
  EXPECT_EQ(Base64URLRaw(std::string(32, '\x01')).size(), 43u);
}

TEST(Base64, StrictDecodersRefuse) {
  struct Case {
    std::string text;
    bool std;
  };
  for (Case c : std::initializer_list<Case>{
           {"Zm8", true},         // missing padding
           {"Zm8==", true},       // too much padding
           {"Zm=8", true},        // padding in the middle
           {"Zm9=", true},        // non-zero trailing bits
           {"Zg==\n", true},      // trailing newline
           {"Z g=", true},        // space
           {"-_8=", true},        // URL alphabet in standard
           {"Zm8=", false},       // padding in raw form
           {"+/8", false},        // standard alphabet in URL form
           {"Zm9", false},        // non-zero trailing bits
           {"Z", false},          // impossible length
           {std::string("Zm8\0", 4), false},  // NUL
       }) {
    // Each case must fail in the decoder its flag selects.
    auto r = c.std ? DecodeBase64Std(c.text) : DecodeBase64URLRaw(c.text);
    EXPECT_FALSE(r.has_value()) << c.text;
  }
}

TEST(Hex, DecodesBothCasesAndRefusesJunk) {
  // Upper-case input decodes, and re-encoding shows it in lower case.
  EXPECT_EQ(HexLower(str(DecodeHex("00ffAB").value())), "00ffab");
  EXPECT_FALSE(DecodeHex("abc").has_value());
  EXPECT_FALSE(DecodeHex("zz").has_value());
}

TEST(Quote, EscapesLikeGoQ) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"install-service", "\"install-service\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
           {std::string("\x00\x07\x7f", 3), "\"\\x00\\a\\x7f\""},
           {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
           {"bad\xff", "\"bad\\xff\""},
           {"\xe2\x80\xa8", "\"\\u2028\""},
           {"\xc2\xa0", "\"\\u00a0\""},
       }) {
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
  }
}

TEST(UTF8, Validity) {
  EXPECT_TRUE(ValidUTF8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  // C0 AF would decode to '/' in a two-byte overlong form.
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // surrogate
  // A three-byte lead followed by only one continuation byte is truncated.
  EXPECT_FALSE(ValidUTF8("\xe2\x9c"));          // truncated
}

}  // namespace
}  // namespace tavrin
