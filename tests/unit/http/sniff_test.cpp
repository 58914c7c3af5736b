#include "platform/http/wire/sniff.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace platform::http {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Hex escapes in these literals are split from a following hex-digit character
// ("\x00" "AIFF"), which the escape would otherwise swallow.

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct Case {
  std::string_view name;
  std::string data;
  std::string_view want;
};

void ExpectTypes(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(DetectContentType, MatchesEverySignature) {
  // Some rows carry a byte that would change the fallback, to show that the signature decides: the
  // NUL after the html tag and the 01 after the UTF-8 mark would both make the body binary. The
  // eot rows put LP at offset 34.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE HTML><html>", kHtml},
      {"html", "<HTML><body>", kHtml},
      {"head", "<HEAD>", kHtml},
      {"script", "<SCRIPT src=x>", kHtml},
      {"iframe", "<IFRAME src=x>", kHtml},
      {"h1", "<H1>Title</H1>", kHtml},
      {"div", "<DIV class=x>", kHtml},
      {"font", "<FONT>", kHtml},
      {"table", "<TABLE>", kHtml},
      {"a", "<A href=x>", kHtml},
      {"style", "<STYLE>", kHtml},
      {"title", "<TITLE>", kHtml},
      {"b", "<B>bold</B>", kHtml},
      {"body", "<BODY>", kHtml},
      {"br", "<BR>", kHtml},
      {"p", "<P>", kHtml},
      {"comment", "<!-- note -->", kHtml},
      {"html before a binary byte", "<html>\x00"s, kHtml},
      {"xml", "<?xml version=\"1.0\"?><r/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n\x00\x01"s, "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBF\x01"s, kPlain},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"aiff",
       "FORM\x00\x00\x00\x2E"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01"s, "video/webm"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "mp42isom"s,
       "video/mp4"},
      {"eot", std::string(34, '\x01') + "LP\x02\x00"s, "application/vnd.ms-fontobject"},
      {"eot magic in text", std::string(34, 'a') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
      {"otf", "OTTO\x00\x0A"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
  };
  ExpectTypes(cases);
}

// A body no longer than a signature (and, for a tag, the byte that ends it) is matched whatever
// its length, and one byte shorter it is not: the bytes of a short body are read, and none past
// its end.
TEST(DetectContentType, MatchesABodyNoLongerThanItsSignature) {
  const Case cases[] = {
      {"doctype", "<!DOCTYPE HTML>", kHtml},
      {"script", "<SCRIPT>", kHtml},
      {"table", "<TABLE>", kHtml},
      {"html", "<HTML>", kHtml},
      {"comment", "<!-->", kHtml},
      {"br", "<BR>", kHtml},
      {"p", "<P>", kHtml},
      {"xml", "<?xml", "text/xml; charset=utf-8"},
      {"postscript", "%!PS-Adobe-", "application/postscript"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"bmp", "BM", "image/bmp"},
      {"webp",
       "RIFF\x00\x00\x00\x00"
       "WEBPVP"s,
       "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF", "image/jpeg"},
      {"aiff",
       "FORM\x00\x00\x00\x00"
       "AIFF"s,
       "audio/aiff"},
      {"ogg", "OggS\x00"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"wave",
       "RIFF\x00\x00\x00\x00"
       "WAVE"s,
       "audio/wave"},
      {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00"s, "font/ttf"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"gzip", "\x1F\x8B\x08"s, "application/x-gzip"},
  };
  ExpectTypes(cases);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(DetectContentType(std::string_view(c.data).substr(0, c.data.size() - 1)), c.want);
  }
}

// The masks keep every bit they should: a byte off by one in a signature is not that format.
TEST(DetectContentType, RejectsNearMisses) {
  // A miss is plain or binary by its other bytes: GIF88a has only printable ones, while the gzip
  // row starts with 1F, a binary data byte. FF, D8 and FE are not in that set, so the broken jpeg
  // is plain. In the eot row 33 letters put LP one byte too early.
  const Case cases[] = {
      {"lone utf-16be bom", "\xFE\xFF"s, kPlain},
      {"lone utf-16le bom", "\xFF\xFE"s, kPlain},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", kPlain},
      {"pdf is case-sensitive", "%pdf-1.7", kPlain},
      {"icon type 3", "\x00\x00\x03\x00"s, kBinary},
      {"bmp is case-sensitive", "bm", kPlain},
      {"gif88a", "GIF88a", kPlain},
      {"riff webp without vp", "RIFF\x24\x00\x00\x00WEBPXX"s, kBinary},
      {"png with swapped crlf", "\x89PNG\n\r\x1A\n"s, kBinary},
      {"jpeg with fe", "\xFF\xD8\xFE", kPlain},
      {"aifc",
       "FORM\x00\x00\x00\x00"
       "AIFC"s,
       kBinary},
      {"ogg without nul", "OggS\x01"s, kBinary},
      {"midi header length 7", "MThd\x00\x00\x00\x07"s, kBinary},
      {"ebml magic off by one", "\x1A\x45\xDF\xA2"s, kBinary},
      {"eot magic at 33", std::string(33, 'a') + "LPa", kPlain},
      {"woff is case-sensitive", "WOFF", kPlain},
      {"gzip method 9", "\x1F\x8B\x09"s, kBinary},
      {"zip central directory", "PK\x01\x02"s, kBinary},
      {"rar with space", "Rar \x1A\x07\x00"s, kBinary},
      {"rar 5 without nul", "Rar!\x1A\x07\x01\x01"s, kBinary},
  };
  ExpectTypes(cases);
}

TEST(DetectContentType, SkipsLeadingWhitespaceOnlyForMarkup) {
  // Space, tab, newline, form feed and carriage return may come before markup. Vertical tab is not
  // one of them and is itself a binary data byte, hence the binary answer. A single space before
  // the PDF signature is enough to lose the match.
  const Case cases[] = {
      {"html after every whitespace byte", " \t\n\f\r<html>", kHtml},
      {"xml after crlf", "\r\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"vertical tab is not whitespace", "\v<html>", kBinary},
      {"bom is not whitespace", "\xEF\xBB\xBF<html>", kPlain},
      {"pdf after a space", " %PDF-1.7", kPlain},
      {"postscript after a newline", "\n%!PS-Adobe-3.0", kPlain},
      {"gif after a newline", "\nGIF89a", kPlain},
      {"png after a space", " \x89PNG\r\n\x1A\n"s, kBinary},
      {"zip after a tab", "\tPK\x03\x04"s, kBinary},
      {"woff after a space", " wOFF", kPlain},
      {"only whitespace", " \r\n\t\f", kPlain},
  };
  ExpectTypes(cases);
}

TEST(DetectContentType, HtmlTagsIgnoreCaseAndNeedATerminator) {
  // Only a space or a closing angle bracket ends a tag name. Ignoring case may clear bit 5 in
  // letters alone: h is 0x68 and becomes 0x48, H. Cleared in the doctype's space, 0x20, it would
  // give 0x00 and let a NUL match there. 0xC8 is H with bit 7 set, so that bit must be compared.
  const Case cases[] = {
      {"mixed case", "<hTmL>", kHtml},
      {"lower-case doctype", "<!doctype html>", kHtml},
      {"space after the tag", "<body onload=x>", kHtml},
      {"nul in place of the doctype space", "<!DOCTYPE\x00HTML>"s, kBinary},
      {"H with bit 7 set", "<\xC8TML>", kPlain},
      {"longer tag name", "<htmlx>", kPlain},
      {"b that is not b", "<bx>", kPlain},
      {"h2", "<h2>", kPlain},
      {"tag at the end of the body", "<html", kPlain},
      {"newline after the tag", "<html\n>", kPlain},
      {"self-closing br", "<br/>", kPlain},
      {"comment without a terminator", "<!---->", kPlain},
  };
  ExpectTypes(cases);
}

TEST(DetectContentType, LooksOnlyAtTheStartOfTheFirst512Bytes) {
  // Each body is 600 bytes, so only the 512-byte bound keeps the larger box from fitting.
  const std::string box_of_508 =
      "\x00\x00\x01\xFC"
      "ftypmp42"s;
  // The sizes are big-endian: 0x01FC is 508 and 0x0204 is 516. Both are multiples of 4, so only
  // the window tells them apart. A size of 512 would not do, as 00 00 02 00 is the cursor
  // signature.
  const std::string box_of_516 =
      "\x00\x00\x02\x04"
      "ftypmp42"s;
  // Offsets count from 0, so 511 is the last byte seen. After 506 spaces the six bytes of the tag
  // end at 511; one more space pushes its closing bracket to 512, and the tag has no terminator.
  const Case cases[] = {
      {"binary byte at 511", std::string(511, 'a') + '\0', kBinary},
      {"binary byte at 512", std::string(512, 'a') + '\0', kPlain},
      {"tag terminated at 511", std::string(506, ' ') + "<html>", kHtml},
      {"tag terminated at 512", std::string(507, ' ') + "<html>", kPlain},
      {"ftyp box within the header", box_of_508 + std::string(600 - box_of_508.size(), '\0'),
       "video/mp4"},
      {"ftyp box past the header", box_of_516 + std::string(600 - box_of_516.size(), '\0'),
       kBinary},
      {"html after text", "hello <html>", kPlain},
      {"pdf after a byte", "x%PDF-1.7", kPlain},
      {"gif after a byte", "aGIF89a", kPlain},
  };
  ExpectTypes(cases);
}

TEST(DetectContentType, Mp4NeedsAFtypBoxThatNamesMp4) {
  // A box is its size in four bytes, ftyp, the major brand at 8, the minor version at 12 and
  // compatible brands from 16. The first row's size 0x1C is 28, so mp41 at 24 counts. With 0x14,
  // 20, an mp41 that starts at 20 is outside. 0x15 is 21, no multiple of 4, and 0x20 is 32, more
  // than the 16 bytes given. A size of 256 is 00 00 01 00, which the icon signature matches first.
  const Case cases[] = {
      {"compatible brand",
       "\x00\x00\x00\x1C"
       "ftypisom\x00\x00\x02\x00"
       "isomiso2mp41"s,
       "video/mp4"},
      {"mp4 only as minor version",
       "\x00\x00\x00\x14"
       "ftypisom"
       "mp41"
       "isom"s,
       kBinary},
      {"mp4 brand after the box",
       "\x00\x00\x00\x14"
       "ftypisom\x00\x00\x00\x00"
       "isom"
       "mp41"s,
       kBinary},
      {"box size not a multiple of 4",
       "\x00\x00\x00\x15"
       "ftypmp42\x00\x00\x00\x00"
       "isom\x00"s,
       kBinary},
      {"box larger than the body",
       "\x00\x00\x00\x20"
       "ftypmp42\x00\x00\x00\x00"s,
       kBinary},
      {"body shorter than 12 bytes",
       "\x00\x00\x00\x08"
       "ftypmp4"s,
       kBinary},
      {"first box is not ftyp",
       "\x00\x00\x00\x18"
       "moovmp42\x00\x00\x00\x00"
       "mp42isom"s,
       kBinary},
      {"box of 256 bytes reads as an icon first",
       "\x00\x00\x01\x00"
       "ftypmp42"s +
           std::string(248, '\0'),
       "image/x-icon"},
      {"quicktime brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00"
       "qt  "s,
       kBinary},
  };
  ExpectTypes(cases);
}

TEST(DetectContentType, FallsBackOnBinaryDataBytes) {
  // These are the control characters below 0x20 except tab, newline, form feed, carriage return
  // and escape. The sv suffix counts the NUL at the front, which would otherwise leave the set
  // empty.
  constexpr std::string_view kBinaryDataBytes =
      "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
      "\x1A\x1C\x1D\x1E\x1F"sv;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(testing::Message() << "byte " << b);
    // Placed between letters, the byte cannot start a signature or be skipped as leading
    // whitespace, so the fallback alone decides.
    const std::string data = "ab"s + c + "cd";
    const bool binary = kBinaryDataBytes.find(c) != std::string_view::npos;
    EXPECT_EQ(DetectContentType(data), binary ? kBinary : kPlain);
  }
  EXPECT_EQ(DetectContentType("h\xC3\xA9llo, world\n"), kPlain);
  EXPECT_EQ(DetectContentType(""), kPlain);
}

}  // namespace
}  // namespace platform::http
