#include "platform/htmltemplate/template_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/embed/file_set.hpp"

namespace platform::htmltemplate {
namespace {

using namespace std::string_view_literals;

struct StringWriter {
  std::string out;
  std::vector<std::string_view> writes;
  void Write(std::string_view s) {
    out.append(s);
    writes.push_back(s);
  }
};

struct Share {
  std::string Version;
  std::string FileName;
  std::string UUID;
};
BOOST_DESCRIBE_STRUCT(Share, (), (Version, FileName, UUID))

struct Mixed {
  std::string_view X;
  int Count = 0;
};
BOOST_DESCRIBE_STRUCT(Mixed, (), (X, Count))

// Parses `text` as "t.html" and renders it with X = `x`; the error message on failure.
std::string Render(std::string_view text, std::string_view x) {
  auto set = Set::Parse("t.html", text);
  if (!set) return "error: " + set.error().message;
  StringWriter w;
  auto r = set->Execute(w, "t.html", Mixed{x, 0});
  if (!r) return "error: " + r.error().message;
  return w.out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(WriteEscaped, EscapesExactlyTheTableAndCopiesEverythingElse) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"plain text, 1-2/3=4;", "plain text, 1-2/3=4;"},
      {"\"", "&#34;"},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"+", "&#43;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"a\0b"sv, "a\xEF\xBF\xBD" "b"},
      {"<b", "&lt;b"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"<a href=\"x\">'1+1' & more</a>",
       "&lt;a href=&#34;x&#34;&gt;&#39;1&#43;1&#39; &amp; more&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"`=\\%", "`=\\%"},
  };
  for (auto [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    StringWriter w;
    WriteEscaped(w, in);
    EXPECT_EQ(w.out, want);
  }
}

TEST(WriteEscaped, WritesUnescapedRunsAsViewsOfTheInput) {
  const std::string_view in = "abc<def";
  StringWriter w;
  WriteEscaped(w, in);
  ASSERT_EQ(w.writes.size(), 3U);
  EXPECT_EQ(w.writes[0].data(), in.data());
  EXPECT_EQ(w.writes[0], "abc");
  EXPECT_EQ(w.writes[1], "&lt;");
  EXPECT_EQ(w.writes[2].data(), in.data() + 4);
  EXPECT_EQ(w.writes[2], "def");
}

TEST(Execute, PrintsFieldsEscapedInTextAndQuotedAttributes) {
  constexpr std::string_view text =
      "<title>Morv v{{.Version}}</title>\n"
      "<p title=\"{{ .FileName }}\" class='{{.UUID}}'>{{.FileName}}</p>\n"
      "<textarea>{{.UUID}}</textarea>";
  auto set = Set::Parse("page.html", text);
  ASSERT_TRUE(set) << set.error().message;
  StringWriter w;
  ASSERT_TRUE(set->Execute(w, "page.html", Share{"1.0<b>", "a \"b\" & 'c'", "x+y\0z"s}));
  EXPECT_EQ(w.out,
            "<title>Morv v1.0&lt;b&gt;</title>\n"
            "<p title=\"a &#34;b&#34; &amp; &#39;c&#39;\" class='x&#43;y\xEF\xBF\xBDz'>"
            "a &#34;b&#34; &amp; &#39;c&#39;</p>\n"
            "<textarea>x&#43;y\xEF\xBF\xBDz</textarea>");
}

// Places where the tokenizer must come back to text, RCDATA or a plain quoted value, so that
// the action is escaped and the text around it is kept byte for byte.
TEST(Parse, EscapesActionsInTextRcdataAndPlainQuotedValues) {
  struct Case {
    std::string_view name, text;
  } cases[] = {
      {"element text", "<p>{{.X}}</p>"},
      {"spaces in the action", "<p>{{ .X }}{{\t.X\n}}</p>"},
      {"after a lone less-than", "1 < {{.X}}"},
      {"after a self-closing tag", "<br/>{{.X}}"},
      {"after a comment", "<!-- a -- b -->{{.X}}"},
      {"after an abrupt comment", "<!-->{{.X}}<!--->{{.X}}"},
      {"after a bang-closed comment", "<!-- a --!>{{.X}}"},
      {"after a doctype", "<!DOCTYPE html>{{.X}}"},
      {"after a processing instruction", "<?xml version=\"1.0\"?>{{.X}}"},
      {"after a bogus end tag", "</ x>{{.X}}</>{{.X}}"},
      {"after a script", "<script>if (a<b) x = '</scrip';</script >{{.X}}"},
      {"after a script ended in mixed case", "<script></ScRiPt>{{.X}}"},
      {"after an escaped script", "<script><!-- x --></script>{{.X}}"},
      {"after a script escape ended early", "<script><!--</script>{{.X}}"},
      {"after a double-escaped script", "<script><!--<script></script>--></script>{{.X}}"},
      {"after a style", "<style>p > a { }</style>{{.X}}"},
      {"title text", "<title>a {{.X}}</title>"},
      {"title text after a false end tag", "<title></titlex><p>{{.X}}</title>"},
      {"textarea text", "<TEXTAREA rows=\"2\"><b>{{.X}}</textarea>"},
      {"double-quoted value", "<input value=\"{{.X}}\">"},
      {"single-quoted value", "<input value='a {{.X}} b'>"},
      {"value after other attributes", "<p hidden id=a title = \"{{.X}}\">"},
      {"value of a data attribute", "<p data-name=\"{{.X}}\">"},
      {"value after a URL attribute", "<a href=\"/\" title=\"{{.X}}\">"},
      {"value of an end tag", "</p title=\"{{.X}}\">"},
  };
  for (auto [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Render(text, "<\"'&"), ReplaceAll(std::string(text), "{{.X}}", "&lt;&#34;&#39;&amp;")
                                         .replace(0, 0, ""));
  }
}
