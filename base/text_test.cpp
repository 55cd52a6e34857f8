#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc\r\n", "abc"},
      {"\u00a0abc\u3000", "abc"},  // no-break space, ideographic space
      {"\u0085\u2028a b\u2029\u205f", "a b"},
      {"\u200babc", "\u200babc"},          // zero-width space is not White_Space
      {"\xff abc \xfe", "\xff abc \xfe"},  // invalid bytes are not white space
      {" \xff ", "\xff"},
      {" \u00a0 ", ""},
      // ASCII at one end only: the other end is still decoded and trimmed.
      {"abc\u00a0", "abc"},
      {"\u3000abc", "abc"},
      {"a\u3000b", "a\u3000b"},
      {"a\xe2\x80", "a\xe2\x80"},
      {"abc", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
    EXPECT_EQ(IsBlank(c.in), c.out.empty()) << c.in;
  }
}

TEST(Text, SimpleCaseFolding) {
  EXPECT_EQ(FoldCase("Hello ÄÖÜ ΣΑΣ"), "hello äöü σασ");
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("\u212a", "k"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("ς", "Σ"));       // final sigma folds to sigma
  EXPECT_FALSE(EqualFold("ß", "ss"));     // full folding would say equal
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_TRUE(EqualFold("a\xff", "A\xff"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_EQ(ToLowerASCII("ÄBC-x"), "Äbc-x");
  EXPECT_EQ(ToUpperASCII("äbc-X"), "äBC-X");
}

TEST(Text, CodePointsAndValidity) {
  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("héllo"), 5u);
  EXPECT_EQ(CodePointCount("😀x"), 2u);
  EXPECT_EQ(CodePointCount("\xe2\x82"), 2u);  // each stray byte counts
  EXPECT_TRUE(IsValidUTF8("héllo 😀"));
  EXPECT_TRUE(IsValidUTF8(std::string_view("plain\0ascii", 11)));
  EXPECT_FALSE(IsValidUTF8("ab\xc3"));            // cut after plain bytes
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUTF8("abc\x80"));
}

TEST(Text, UTF16Conversion) {
  EXPECT_EQ(UTF8ToUTF16("a😀é").value(), u"a😀é");
  EXPECT_EQ(UTF16ToUTF8(u"a😀é").value(), "a😀é");
  EXPECT_EQ(UTF8ToUTF16("a\xff").error().text(), kUTF8Invalid);
  EXPECT_EQ(UTF16ToUTF8(std::u16string(1, char16_t(0xd800))).error().text(), kUTF16Invalid);
  EXPECT_EQ(UTF16ToUTF8(std::u16string(1, char16_t(0xdc00))).error().text(), kUTF16Invalid);
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(UTF8ToUTF16(with_nul).value().size(), 3u);
}

TEST(Text, FirstNonBlankReturnsTheCandidateUnchanged) {
  std::string a = "  ", b = " value ";
  EXPECT_EQ(FirstNonBlank(a, b, "x"), " value ");
  EXPECT_EQ(FirstNonBlank("\u00a0", "\t"), "");
  EXPECT_EQ(FirstNonBlank(), "");
  EXPECT_EQ(FirstNonBlank(std::string_view("first"), std::string("second")), "first");
}

}  // namespace
}  // namespace base
