// Asks the template engine about one template, for the browser tests:
//
//   render_template TEMPLATE VALUE
//
// parses TEMPLATE and renders it with the field X set to VALUE. Writes the page on standard
// output and exits with 0, or writes why the template was refused on standard error and exits
// with 1.

#include <cstdio>
#include <string_view>

#include <boost/describe/class.hpp>

#include "platform/htmltemplate/template_set.hpp"

namespace {

struct Record {
  std::string_view X;
};
BOOST_DESCRIBE_STRUCT(Record, (), (X))

struct StdoutWriter {
  void Write(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TEMPLATE VALUE\n", argv[0]);
    return 2;
  }
  namespace ht = platform::htmltemplate;
  const auto set = ht::Set::Parse("t.html", argv[1]);
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().message.c_str());
    return 1;
  }
  StdoutWriter w;
  if (const auto r = set->Execute(w, "t.html", Record{argv[2]}); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}
