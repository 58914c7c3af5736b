#include "internal/handlers/handlers.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "templates/templates.hpp"

namespace handlers {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace bhttp = boost::beast::http;
using platform::http::Allocator;
using platform::http::Request;
using platform::http::RequestFields;
using platform::http::ResponseWriter;

// A request as the router hands it on; the handlers must not care which.
struct Call {
  bhttp::verb method;
  std::string_view path, query;
};

using FieldList = std::vector<std::pair<std::string, std::string>>;

// What a handler left in the response it was given.
struct Answer {
  unsigned status;
  FieldList fields;
  std::string body;
};

template <class Data>
Answer Serve(const Data& data, const Call& c) {
  std::pmr::monotonic_buffer_resource memory;
  ResponseWriter::Message res(std::piecewise_construct, std::make_tuple(Allocator(&memory)),
                              std::make_tuple(Allocator(&memory)));
  ResponseWriter w(res);
  const std::string target =
      std::string(c.path) + (c.query.empty() ? "" : "?") + std::string(c.query);
  data.Handler(w, Request{c.method, bhttp::to_string(c.method), target, c.path, c.query, 11,
                          RequestFields({})});
  Answer a{res.result_int(), {}, std::string(res.body())};
  for (const auto& f : res.base()) a.fields.emplace_back(f.name_string(), f.value());
  return a;
}

std::string EveryByte(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 256);
  return s;
}

TEST(FileData, AnswersItsContentsWhateverTheRequest) {
  struct Case {
    std::string_view name;
    std::string contents;
    Call call;
  } cases[] = {
      {"text", "hello\n", {bhttp::verb::get, "/check", ""}},
      {"empty", "", {bhttp::verb::get, "/check", ""}},
      {"NUL and bytes that are not UTF-8",
       "a\0b\xFF\xFE\r\n\x01"s,
       {bhttp::verb::post, "/check", "x=1"}},
      // Markup in the file is its own business: nothing escapes it.
      {"markup", "<script>&amp;\"'</script>", {bhttp::verb::head, "/other/path", "a=%20&b"}},
      {"every byte value, 300 kB", EveryByte(300000), {bhttp::verb::put, "/", ""}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Answer a = Serve(FileData{k.contents}, k.call);
    EXPECT_EQ(a.status, 200U);
    // Its type is the server's to sniff from the body.
    EXPECT_EQ(a.fields, FieldList{});
    EXPECT_EQ(a.body, k.contents);
  }
}

TEST(ShareData, RendersThePageWithItsVersionEscapedInTheTitle) {
  // The page as the program embeds it; it prints the version in its title and nothing else.
  constexpr std::string_view kTitle = "<title>Morv v{{.Version}}</title>";
  const auto text = templates::FS.ReadFile("share.html");
  ASSERT_TRUE(text) << text.error().message;
  const std::size_t at = text->find(kTitle);
  ASSERT_NE(at, std::string_view::npos) << *text;
  ASSERT_EQ(text->find("{{"), text->rfind("{{")) << *text;
  const auto page_with_title = [&](std::string_view title) {
    return std::string(text->substr(0, at)) + "<title>Morv v" + std::string(title) + "</title>" +
           std::string(text->substr(at + kTitle.size()));
  };

  // The page prints neither of these; markup in them must not reach it either.
  const std::string file_name = "<script>alert(\"f\")</script>&amp;";
  const std::string uuid = "\"'><u>";
  struct Case {
    std::string_view version, title;
    Call call;
  } cases[] = {
      {"1.2.3", "1.2.3", {bhttp::verb::get, "/", ""}},
      {"", "", {bhttp::verb::get, "/some/where", "q=1"}},
      {"</title><script>x()</script>",
       "&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;",
       {bhttp::verb::head, "/", ""}},
      {"\"1\" & '2' + 3", "&#34;1&#34; &amp; &#39;2&#39; &#43; 3", {bhttp::verb::post, "/", ""}},
      // A reference is escaped again, not passed through as one.
      {"&amp;&#60;", "&amp;amp;&amp;#60;", {bhttp::verb::get, "/check/", ""}},
      {"a\0!"sv, "a\xEF\xBF\xBD!", {bhttp::verb::get, "/", ""}},
      {"v\xC3\xA9", "v\xC3\xA9", {bhttp::verb::get, "/", ""}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(k.version)));
    const Answer a = Serve(ShareData{std::string(k.version), file_name, uuid}, k.call);
    EXPECT_EQ(a.status, 200U);
    // No Content-Type: the server sniffs the page as HTML.
    EXPECT_EQ(a.fields, FieldList{});
    EXPECT_EQ(a.body, page_with_title(k.title));
  }
}

}  // namespace
}  // namespace handlers
