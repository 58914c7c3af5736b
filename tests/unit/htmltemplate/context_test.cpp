#include "platform/htmltemplate/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::htmltemplate {
namespace {

using namespace std::string_view_literals;

// Scan passes over runs of bytes in one go, and a template is scanned in pieces, up to each
// action. Stopped at every byte, it must be where it gets to in one go: a run passed over
// beyond `end`, or one that does not resume right where it stopped, shows as a difference. Runs
// are searched a block at a time, reading past `end`, so each text is also scanned behind
// plain text that moves its bytes, and its end, to every offset of a block.
TEST(HtmlContext, ScanningInOneGoAgreesWithScanningByteByByte) {
  struct Case {
    std::string_view name, text;
  } cases[] = {
      {"text and lone less-thans", "a < b <3 <p>c</p> d"},
      {"tag names ended each way", "<p>a<br/>b<i\tc>d<b\fe>f<q\ng>"},
      {"attribute names ended each way", "<p a=b c d/e\tf\ng>t<p =x ==y>"},
      {"spaces around the equals sign", "<p a \n= \t\"v\" b\f=\r'w' c >t"},
      {"unquoted values ended each way", "<a href=/x?y=1 title=t\tz=u\nw=v>t<a b=c/ d>"},
      {"quoted values holding the other quote", R"(<p a="x'y>" b='x"y>'>t)"},
      {"values right after a quote", R"(<p a="x"b='y'/c="z">t)"},
      {"self-closing slashes", "<br/ ><p/a=b/>t<p / >"},
      {"declarations", "<!DOCTYPE html><!x><?pi a?></ x></>t"},
      {"comments", "<!-- a - b -- c --!> t <!----> u <!-- x --- y ---> v <!-->w<!--->"},
      {"title text and false end tags", "<title>a<b</titlex></tit</title >t"},
      {"textarea text", "<TEXTAREA>x<p>\"</textarea/>t"},
      {"raw text", "<style>a<b</styl</style b=c>t<xmp><p></xmp>t"},
      {"script text", "<script>if (a<b) x = '</scrip';</SCRIPT >t"},
      {"escaped script", "<script><!-- a - b -- <x < -- </script>t"},
      {"double-escaped script",
       "<script><!--<script>a - b -- <c </scrip </script> d --> e</script>t"},
      {"double escape ended early", "<script><!--<script>--></script>t"},
      {"plaintext", "<plaintext>a</plaintext><p>b"},
      {"foreign content", "<p>a<svg><style>b</style><p title=\"c\">d</svg>e"},
      // Controls other than the spaces belong to names and unquoted values.
      {"controls in names and values",
       "<p\x01q a\vb=c\x01"
       "d\0e f=\"\0\">t<i\x1f>u"sv},
      // Runs longer than a word, each ended by a byte that its state acts on.
      {"long runs",
       "long text<longtagname longattrname=\"a long value\" x='another one' y=unquoted>t"
       "<!-- a long comment - with -- dashes ---><textarea>long text</textarea>"
       "<script>long script<!-- escaped - script -- text < x</script>t"},
  };
  for (auto [name, text] : cases) {
    SCOPED_TRACE(name);
    for (std::size_t pad = 0; pad <= 17; ++pad) {
      const std::string padded = std::string(pad, 'x') + std::string(text);
      HtmlContext stepped(padded);
      stepped.Scan(pad);
      for (std::size_t end = 0; end <= text.size(); ++end) {
        stepped.Scan(pad + end);
        HtmlContext whole(text);
        whole.Scan(end);
        SCOPED_TRACE(testing::Message() << pad << " bytes ahead, up to " << end);
        ASSERT_EQ(whole.Where(), stepped.Where());
        ASSERT_EQ(whole.Escapes(), stepped.Escapes());
      }
    }
  }
}

// A start tag's name is looked up by its first eight bytes read as one word, case folded, and
// the rest compared on their own: names one byte off, longer or shorter, sharing those eight
// bytes, or holding a byte that is no letter must all be plain markup. Each tag is scanned at
// the end of its text, where fewer than eight bytes are left to read, and with text after it.
TEST(HtmlContext, TellsTheElementsThatStartRawTextByTheirWholeNameInAnyCase) {
  struct Case {
    std::string_view tag, where;
  } cases[] = {
      {"<title>", "in the text of a <title> element"},
      {"<TiTlE>", "in the text of a <title> element"},
      {"<textarea rows=2>", "in the text of a <textarea> element"},
      {"<TEXTAREA>", "in the text of a <textarea> element"},
      {"<xmp/>", "inside a <xmp> element"},
      {"<Style>", "inside a <style> element"},
      {"<script\n>", "inside a <script> element"},
      {"<iframe>", "inside a <iframe> element"},
      {"<noembed>", "inside a <noembed> element"},
      {"<noframes>", "inside a <noframes> element"},
      {"<noScript>", "inside a <noscript> element"},
      {"<plaintext>", "inside a <plaintext> element"},
      {"<PLAINTEXT>", "inside a <plaintext> element"},
      {"<svg>", "after a <svg> start tag"},
      {"<MATH>", "after a <math> start tag"},
      {"<titles>", "in element text"},
      {"<titl>", "in element text"},
      {"<tiTle2>", "in element text"},
      {"<t\xC9tle>", "in element text"},
      {"<tit\x01le>", "in element text"},
      {"<sv>", "in element text"},
      {"<svgs>", "in element text"},
      {"<mat>", "in element text"},
      {"<noscrip>", "in element text"},
      {"<noscripts>", "in element text"},
      {"<plaintex>", "in element text"},
      {"<plaintexx>", "in element text"},
      {"<plaintexts>", "in element text"},
      {"<textareas>", "in element text"},
      {"</title>", "in element text"},
      {"<a>", "in element text"},
      {"<averyveryverylongname>", "in element text"},
  };
  for (auto [tag, where] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(tag)));
    for (const std::string& text : {std::string(tag), std::string(tag) + "0123456789abcdef"}) {
      HtmlContext ctx(text);
      ctx.Scan(tag.size());
      EXPECT_EQ(ctx.Where(), where);
    }
  }
}

}  // namespace
}  // namespace platform::htmltemplate
