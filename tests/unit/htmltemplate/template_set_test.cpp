/*
 * Holds the template engine to exact output and exact error messages. Template text is parsed into
 * a Set, which is then executed with a described struct as its data and a StringWriter as its
 * sink. Parsing decides by the place of an action in the HTML whether it is accepted, before there
 * is any data; the fields and the template name are looked up only at execution. So the tests look
 * for refused contexts and malformed actions in the result of Parse or ParseFS, and for missing or
 * unprintable fields in that of Execute.
 */
#include "platform/htmltemplate/template_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/embed/file_set.hpp"
#include "templates/templates.hpp"

namespace platform::htmltemplate {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Sink for the engine's output. `out` joins everything written, while `writes` keeps each call
// apart, so that a test can see how the output was cut into pieces.
struct StringWriter {
  std::string out;
  // These views copy nothing: one may be read only while the bytes passed to Write still live,
  // which holds for views of a literal or of the input but not for those of a temporary.
  std::vector<std::string_view> writes;
  void Write(std::string_view s) {
    out.append(s);
    writes.push_back(s);
  }
};

// The tests fill this by position, as in Share{"1<2", "", ""}, so a change in the order of the
// fields would silently move values from one to another.
struct Share {
  std::string Version;
  std::string FileName;
  std::string UUID;
};
// Boost.Describe knows just the members listed here. A field added to the struct must be added to
// this list too, or it cannot be found by name.
BOOST_DESCRIBE_STRUCT(Share, (), (Version, FileName, UUID))

struct Mixed {
  // Only a view, so the text given to Render or named in a test must outlive the call to Execute.
  std::string_view X;
  // A field that exists but is not text: an action that names it parses, then fails at execution
  // with another message than that for an unknown field.
  int Count = 0;
};
BOOST_DESCRIBE_STRUCT(Mixed, (), (X, Count))

// Parses `text` as "t.html" and renders it with X = `x`; the error message on failure.
std::string Render(std::string_view text, std::string_view x) {
  auto set = Set::Parse("t.html", text);
  // The prefix lets a failure travel through the same string as the output, so a comparison with
  // the expected page fails and prints the reason.
  if (!set) return "error: " + set.error().message;
  StringWriter w;
  auto r = set->Execute(w, "t.html", Mixed{x, 0});
  if (!r) return "error: " + r.error().message;
  return w.out;
}

// The search resumes behind the text just put in, so a replacement that holds `from` is not
// replaced again: "&" to "&amp;" ends after one pass. `from` must not be empty, since an empty
// string is found at every position and the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Seven bytes are replaced: the two quotes, '&', '+', '<', '>' and NUL, which becomes U+FFFD, the
// bytes EF BF BD. Input that looks escaped already is escaped once more, so "&amp;" gives
// "&amp;amp;". In the NUL case the expected literal is split before the "b", which would otherwise
// be read as a further hex digit of \xBD.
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
      {"a\0b"sv,
       "a\xEF\xBF\xBD"
       "b"},
      {"<b", "&lt;b"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"<a href=\"x\">'1+1' & more</a>",
       "&lt;a href=&#34;x&#34;&gt;&#39;1&#43;1&#39; &amp; more&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"`=\\%", "`=\\%"},
  };
  for (auto [in, want] : cases) {
    // Printed through std::string so that NUL and high bytes show as escapes in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    StringWriter w;
    WriteEscaped(w, in);
    EXPECT_EQ(w.out, want);
  }
}

// Comparing addresses, not just contents, shows that the runs between escaped bytes reach the
// writer without a copy.
TEST(WriteEscaped, WritesUnescapedRunsAsViewsOfTheInput) {
  const std::string_view in = "abc<def";
  StringWriter w;
  WriteEscaped(w, in);
  // Must stop the test on failure, as the lines below index into `writes`.
  ASSERT_EQ(w.writes.size(), 3U);
  EXPECT_EQ(w.writes[0].data(), in.data());
  EXPECT_EQ(w.writes[0], "abc");
  EXPECT_EQ(w.writes[1], "&lt;");
  // The second run starts at offset 4, behind the three bytes of "abc" and the '<' that was
  // replaced.
  EXPECT_EQ(w.writes[2].data(), in.data() + 4);
  EXPECT_EQ(w.writes[2], "def");
}

// Also covers white space inside the braces: spaces, a tab and a newline around the field name are
// accepted and leave no trace in the output.
TEST(Execute, PrintsFieldsEscapedInTextAndQuotedAttributes) {
  constexpr std::string_view text =
      "<title>Morv v{{.Version}}</title>\n"
      "<p title=\"{{ .FileName }}\" class='{{.UUID}}'>{{.FileName}}</p>\n"
      "<textarea>{{\t.UUID\n}}</textarea>";
  auto set = Set::Parse("page.html", text);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a Set.
  ASSERT_TRUE(set) << set.error().message;
  StringWriter w;
  // The s suffix keeps the NUL and the "z" behind it; a plain literal would be cut to "x+y" when
  // converted to a string.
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
  // Several cases turn on markup that does not count. In the noscript case the title=" is raw text
  // and opens no attribute, so the action behind the end tag is in plain text. In the
  // double-escaped script the first </script> ends just the inner script, and the element needs
  // the second one.
  struct Case {
    std::string_view name, text;
  } cases[] = {
      {"element text", "<p>{{.X}}</p>"},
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
      {"after a noscript", "<noscript><p title=\"</noscript>{{.X}}\"></p>"},
      {"title text", "<title>a {{.X}}</title>"},
      {"title text after a false end tag", "<title></titlex><p>{{.X}}</title>"},
      {"textarea text", "<TEXTAREA rows=\"2\"><b>{{.X}}</textarea>"},
      {"double-quoted value", "<input value=\"{{.X}}\">"},
      {"single-quoted value", "<input value='a {{.X}} b'>"},
      {"value after other attributes", "<p hidden id=a title = \"{{.X}}\">"},
      {"value of a data attribute", "<p data-name=\"{{.X}}\">"},
      {"value after a URL attribute", "<a href=\"/\" title=\"{{.X}}\">"},
      {"value of an end tag", "</p title=\"{{.X}}\">"},
      {"single-quoted value holding double quotes", "<p title='say \"{{.X}}\"'>"},
      {"double-quoted value holding a single quote", "<p title=\"it's {{.X}}\">"},
      {"value of a name that starts with '='", "<p =href=\"{{.X}}\">"},
      // Only the spaces end a name: another control is part of it.
      {"value of a name with a control inside", "<p a\x01href=\"{{.X}}\">"},
      {"value of a name with a NUL inside", "<p a\0href=\"{{.X}}\">"sv},
      {"after a valueless attribute", "<input disabled>{{.X}}"},
      {"after an unquoted value", "<p a=b>{{.X}}"},
      {"after an empty unquoted value", "<p a=>{{.X}}"},
      {"after a script escape ended early by its end tag", "<script><!-- a </script>{{.X}}"},
      {"after a script escape closed before a script tag",
       "<script><!-- a --><script></script>{{.X}}"},
      {"after a double escape ended and then its script",
       "<script><!--<script>a</script>b</script>{{.X}}"},
      {"after a double escape closed by -->", "<script><!--<script>--></script>{{.X}}"},
  };
  for (auto [name, text] : cases) {
    SCOPED_TRACE(name);
    // The expected page is made from the template itself, so a byte lost or added around the
    // action shows as well: "<p>{{.X}}</p>" must give "<p>&lt;&#34;&#39;&amp;</p>". A template
    // that is refused gives a string starting with "error: " and fails here.
    EXPECT_EQ(Render(text, "<\"'&"),
              ReplaceAll(std::string(text), "{{.X}}", "&lt;&#34;&#39;&amp;"));
  }
}

TEST(Parse, RefusesActionsOutsideEscapedContexts) {
  struct Case {
    std::string_view text;
    // Line of the action's "{{", counted from 1: in "<p\ntitle=\n{{.X}}>" two newlines come before
    // it, so 3.
    int line;
    // Element names are reported in lower case, so <SCRIPT> is named as <script>, but attribute
    // names stay as written, as with HREF and ONLOAD. After an <svg> or <math> start tag an action
    // is refused even when the element was closed again, as "<svg/></svg><p>{{.X}}</p>" shows.
    std::string_view where;
  } cases[] = {
      {"<script>\nvar v = {{.X}};\n</script>", 2, "inside a <script> element"},
      {"<SCRIPT type=\"module\">{{.X}}</SCRIPT>", 1, "inside a <script> element"},
      {"<script>'</scriptx>{{.X}}'</script>", 1, "inside a <script> element"},
      {"<script>'</script' + {{.X}}</script>", 1, "inside a <script> element"},
      {"<script><!--<script></script>{{.X}}</script>", 1, "inside a <script> element"},
      {"<script><!--<script>\n</script>\n{{.X}}</script>", 3, "inside a <script> element"},
      {"<style>\n\np { content: \"{{.X}}\" }</style>", 3, "inside a <style> element"},
      {"<xmp>{{.X}}</xmp>", 1, "inside a <xmp> element"},
      {"<iframe>{{.X}}</iframe>", 1, "inside a <iframe> element"},
      {"<noembed>{{.X}}</noembed>", 1, "inside a <noembed> element"},
      {"<noframes>{{.X}}</noframes>", 1, "inside a <noframes> element"},
      // A browser runs scripts, so it reads <noscript> as raw text, not as markup.
      {"<NoScript>{{.X}}</noscript>", 1, "inside a <noscript> element"},
      {"<noscript><p title=\"</noscript><script>{{.X}}\">x</p></noscript>"
       "<script>var a = 1;</script>",
       1, "inside a <script> element"},
      {"<plaintext></plaintext>{{.X}}", 1, "inside a <plaintext> element"},
      // Inside <svg> and <math> these elements are markup: the "</style>" ends no style, and the
      // value lands in an event handler.
      {"<svg><style><img src=x onerror=\"1</style>/{{.X}}\">", 1, "after a <svg> start tag"},
      {"<MATH display=block><title><img src=x onerror=\"1</title>/{{.X}}\">", 1,
       "after a <math> start tag"},
      {"<svg/></svg><p>{{.X}}</p>", 1, "after a <svg> start tag"},
      {"<!-- {{.X}} -->", 1, "inside an HTML comment"},
      {"<!-- -> --x> {{.X}} -->", 1, "inside an HTML comment"},
      {"<!DOCTYPE {{.X}}>", 1, "inside a markup declaration"},
      {"<?xml {{.X}}?>", 1, "inside a markup declaration"},
      {"<p {{.X}}>", 1, "inside a tag, outside any attribute value"},
      {"<{{.X}}", 1, "inside a tag, outside any attribute value"},
      {"<p{{.X}}>", 1, "inside a tag, outside any attribute value"},
      {"</p {{.X}}>", 1, "inside a tag, outside any attribute value"},
      {"<p title=\"a\"{{.X}}>", 1, "inside a tag, outside any attribute value"},
      {"<p\ntitle=\n{{.X}}>", 3, "in an unquoted attribute value"},
      {"<p title=a{{.X}}>", 1, "in an unquoted attribute value"},
      {"<title>a</{{.X}}</title>", 1, "after '<' in the text of a <title> element"},
      {"<title>a</tit{{.X}}</title>", 1, "after '<' in the text of a <title> element"},
      {"<a href=\"{{.X}}\">", 1, "in the value of the URL attribute href"},
      {"<a HREF='/{{.X}}'>", 1, "in the value of the URL attribute HREF"},
      {"<img src=\"{{.X}}\">", 1, "in the value of the URL attribute src"},
      {"<img srcset=\"{{.X}} 2x\">", 1, "in the value of the URL attribute srcset"},
      {"<form action=\"{{.X}}\">", 1, "in the value of the URL attribute action"},
      {"<button formaction=\"{{.X}}\">", 1, "in the value of the URL attribute formaction"},
      {"<object data=\"{{.X}}\">", 1, "in the value of the URL attribute data"},
      {"<video poster=\"{{.X}}\">", 1, "in the value of the URL attribute poster"},
      {"<q cite=\"{{.X}}\">", 1, "in the value of the URL attribute cite"},
      {"<p data-url=\"{{.X}}\">", 1, "in the value of the URL attribute data-url"},
      {"<use xlink:href=\"{{.X}}\">", 1, "in the value of the URL attribute xlink:href"},
      {"<p onclick=\"{{.X}}\">", 1, "in the value of the event handler attribute onclick"},
      {"<body ONLOAD='{{.X}}'>", 1, "in the value of the event handler attribute ONLOAD"},
      {"<p style=\"color: {{.X}}\">", 1, "in the value of the style attribute style"},
      {"<iframe srcdoc=\"{{.X}}\">", 1, "in the value of the HTML attribute srcdoc"},
      {"<a title/href=\"{{.X}}\">", 1, "in the value of the URL attribute href"},
      {"<a download\nhref=\"{{.X}}\">", 2, "in the value of the URL attribute href"},
      // Names and unquoted values end at each space byte as at ' '.
      {"<script\f>{{.X}}</script>", 1, "inside a <script> element"},
      {"<style\r>{{.X}}</style>", 1, "inside a <style> element"},
      {"<a href\f=\"{{.X}}\">", 1, "in the value of the URL attribute href"},
      {"<a href\r='{{.X}}'>", 1, "in the value of the URL attribute href"},
      {"<a href\t=\"{{.X}}\">", 1, "in the value of the URL attribute href"},
      {"<p a=b\fonclick=\"{{.X}}\">", 1, "in the value of the event handler attribute onclick"},
      {"<p a=b\ronclick=\"{{.X}}\">", 1, "in the value of the event handler attribute onclick"},
      // Other controls end neither a tag's name nor an unquoted value.
      {"<a\vhref=\"{{.X}}\">", 1, "inside a tag, outside any attribute value"},
      {"<p a=b\x01onclick=\"{{.X}}\">", 1, "in an unquoted attribute value"},
      {"<script><!-- -x-><script></script>{{.X}}", 1, "inside a <script> element"},
      {"<script><!--<script>-x-></script>{{.X}}", 1, "inside a <script> element"},
  };
  for (auto [text, line, where] : cases) {
    SCOPED_TRACE(text);
    auto set = Set::Parse("t.html", text);
    // The refusal comes from Parse, so such a template never gets as far as being executed with
    // data.
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "template: t.html:" + std::to_string(line) +
                                       ": {{.X}} appears " + std::string(where) +
                                       ", which is not escaped for");
  }
}

// An action runs to the first "}}", so in "{{.X} {{.Y}}" the single brace closes nothing and the
// whole is quoted as one action. A long action is quoted up to 40 bytes followed by "...": ".X"
// and two newlines take 4 of them, which leaves room for 36 of the 40 digits. Braces around
// nothing but white space count as empty.
TEST(Parse, RejectsMalformedActions) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"a {{Field}}",
       "template: t.html:1: unsupported action {{Field}}: only {{.Field}} is supported"},
      {"{{.}}", "template: t.html:1: unsupported action {{.}}: only {{.Field}} is supported"},
      {"{{.a.b}}", "template: t.html:1: unsupported action {{.a.b}}: only {{.Field}} is supported"},
      {"\n{{if .X}}",
       "template: t.html:2: unsupported action {{if .X}}: only {{.Field}} is supported"},
      {"{{- .X -}}",
       "template: t.html:1: unsupported action {{- .X -}}: only {{.Field}} is supported"},
      {"{{.X Y}}", "template: t.html:1: unsupported action {{.X Y}}: only {{.Field}} is supported"},
      {"{{.9X}}", "template: t.html:1: unsupported action {{.9X}}: only {{.Field}} is supported"},
      {"{{. X}}", "template: t.html:1: unsupported action {{. X}}: only {{.Field}} is supported"},
      {"{{.X} {{.Y}}",
       "template: t.html:1: unsupported action {{.X} {{.Y}}: only {{.Field}} is supported"},
      {"{{.X\n\n0123456789012345678901234567890123456789}}",
       "template: t.html:1: unsupported action {{.X\n\n012345678901234567890123456789012345...}}: "
       "only {{.Field}} is supported"},
      {"{{}}", "template: t.html:1: empty action"},
      {"\n\n{{ \n }}", "template: t.html:3: empty action"},
      {"<p>\n{{.X", "template: t.html:2: unclosed action"},
      {"{{.X}}{{", "template: t.html:1: unclosed action"},
  };
  for (auto [text, want] : cases) {
    SCOPED_TRACE(text);
    auto set = Set::Parse("t.html", text);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, want);
  }
}

TEST(Parse, CopiesTextWithoutActionsUnchanged) {
  // Without a "{{" there is no action, so a lone "}}" and single braces are plain text, inside a
  // script too. The NUL stays a NUL, because escaping applies to the values put in and not to the
  // template's own text.
  constexpr std::string_view text = "} }} {x} { {\n<script>a = {b: {c: 1}};</script>\0end"sv;
  EXPECT_EQ(Render(text, ""), text);
}

TEST(Execute, FailsOnFieldsItCannotPrint) {
  // Parse accepts all three names, since it has no record to check them against.
  auto set = Set::Parse("t.html", "<p>{{.X}}\n{{.Count}}</p>{{.Nope}}");
  ASSERT_TRUE(set) << set.error().message;
  StringWriter w;
  auto r = set->Execute(w, "t.html", Mixed{"x", 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "template: t.html:2: executing \"t.html\" at {{.Count}}: field Count is not text");
  // What came before the failing action has been written already and stays with the writer; the
  // text and the action behind it are not reached.
  EXPECT_EQ(w.out, "<p>x\n");

  auto other = Set::Parse("t.html", "<p>{{.Nope}}</p>");
  ASSERT_TRUE(other);
  r = other->Execute(w, "t.html", Share{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "template: t.html:1: executing \"t.html\" at {{.Nope}}: the data record has no field "
            "Nope");

  // An unknown template name fails before any action is looked at, so this message names no line.
  // The same Set is executed again after a failure.
  r = other->Execute(w, "x", Share{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "template: no template \"x\" associated with template set");
}

// The first two files are the good matches for "*.html". The others each test one way of not being
// among them: another extension, a directory in the name, and a script that makes parsing fail.
// The bad file ends in ".htm" to stay out of the pattern that must succeed.
constexpr embed::File kFiles[] = {
    {"a.html", "<p>A {{.Version}}</p>"},
    {"b.html", "<b>B</b>"},
    {"notes.txt", "{{.Version}}"},
    {"sub/c.html", "<i>C</i>"},
    {"bad.htm", "<script>{{.Version}}</script>"},
};
constexpr embed::FileSet kFS(kFiles);

// The line is that of the action's "{{", however the template starts and whatever lines the
// braces hold.
TEST(Execute, NamesTheLineOfTheActionItFailsAt) {
  struct Case {
    std::string_view text;
    int line;
  } cases[] = {
      {"{{.Count}}", 1},
      {"{{ \n\t.Count}}", 1},
      {"a\n\nb{{\r\n .Count\n}}", 3},
      {"{{.X}}\n{{\n.X\n}}{{.X}}\n\n{{\n.Count}}", 6},
  };
  for (auto [text, line] : cases) {
    SCOPED_TRACE(text);
    auto set = Set::Parse("t.html", text);
    ASSERT_TRUE(set) << set.error().message;
    StringWriter w;
    auto r = set->Execute(w, "t.html", Mixed{"x", 1});
    ASSERT_FALSE(r);
    // The message shows the action as {{.Count}} whatever white space the template has inside its
    // braces.
    EXPECT_EQ(r.error().message,
              "template: t.html:" + std::to_string(line) +
                  ": executing \"t.html\" at {{.Count}}: field Count is not text");
  }
}

TEST(ParseFS, ParsesTheMatchingFilesUnderTheirNames) {
  auto set = Set::ParseFS(kFS, "*.html");
  ASSERT_TRUE(set) << set.error().message;
  struct Case {
    std::string_view name, want;
  } cases[] = {{"a.html", "<p>A 1&lt;2</p>"}, {"b.html", "<b>B</b>"}};
  for (auto [name, want] : cases) {
    SCOPED_TRACE(name);
    StringWriter w;
    ASSERT_TRUE(set->Execute(w, name, Share{"1<2", "", ""}));
    EXPECT_EQ(w.out, want);
  }
  // '*' does not cross '/', and files that do not match stay out.
  for (std::string_view name : {"sub/c.html", "notes.txt"}) {
    SCOPED_TRACE(name);
    StringWriter w;
    // A file that was left out has no template under its name, so executing it must fail.
    EXPECT_FALSE(set->Execute(w, name, Share{}));
  }
}

TEST(ParseFS, FailsWhenNothingMatchesOrAFileDoesNotParse) {
  auto none = Set::ParseFS(kFS, "*.css");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "template: pattern matches no files: `*.css`");

  // This pattern takes in a.html and b.html as well as bad.htm, where the last '*' matches
  // nothing. One file that does not parse fails the whole set, and the error names that file.
  auto bad = Set::ParseFS(kFS, "*.htm*");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "template: bad.htm:1: {{.Version}} appears inside a <script> element, which is not "
            "escaped for");
}

// The page that the program serves, not a copy of it: a change that the engine refuses, or that
// takes the action out of the title, shows here.
TEST(ParseFS, RendersTheSharePageWithItsVersionEscapedInTheTitle) {
  // The raw page is read as well, because the expected output is derived from it below.
  auto text = templates::FS.ReadFile("share.html");
  ASSERT_TRUE(text) << text.error().message;
  auto set = Set::ParseFS(templates::FS, "share.html");
  ASSERT_TRUE(set) << set.error().message;
  struct Case {
    std::string_view version, title;
  } cases[] = {
      {"", "Morv v"},
      {"1.2.3", "Morv v1.2.3"},
      {"<b", "Morv v&lt;b"},
      {"\0\"&'+<>"sv, "Morv v\xEF\xBF\xBD&#34;&amp;&#39;&#43;&lt;&gt;"},
  };
  for (auto [version, title] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(version)));
    StringWriter w;
    ASSERT_TRUE(set->Execute(w, "share.html", Share{std::string(version), "f", "u"}));
    const std::string want_title = "<title>" + std::string(title) + "</title>";
    // Needed beside the full comparison: if the page's title were written differently, ReplaceAll
    // would find nothing to replace, and this check would still miss the wanted title.
    EXPECT_NE(w.out.find(want_title), std::string::npos);
    // Everything outside the title must equal the source, so an action anywhere else in the page
    // would fail here, its braces being kept in the expected text.
    EXPECT_EQ(w.out,
              ReplaceAll(std::string(*text), "<title>Morv v{{.Version}}</title>", want_title));
  }
}

}  // namespace
}  // namespace platform::htmltemplate
