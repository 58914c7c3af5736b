// The share page's template: parse, execute and escape, as each share request does them.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench/micro/alloc_counter.hpp"
#include "internal/handlers/handlers.hpp"
#include "platform/htmltemplate/escape.hpp"
#include "platform/htmltemplate/template_set.hpp"
#include "templates/templates.hpp"

namespace {

namespace ht = platform::htmltemplate;

struct StringWriter {
  std::string out;
  void Write(std::string_view s) { out.append(s); }
};

void BM_ParseShareTemplate(benchmark::State& state) {
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) {
    auto tmpl = ht::Set::ParseFS(templates::FS, "share.html");
    if (!tmpl) {
      state.SkipWithError(tmpl.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(tmpl);
  }
  allocs.Report();
}
BENCHMARK(BM_ParseShareTemplate);

// Twenty blocks of form markup (about 6 KB), each with actions in quoted values and in a
// <textarea>: the tokenizer's cost over many tags and attributes, and a set that outgrows the
// nodes it holds inline.
std::string LargePage() {
  constexpr std::string_view kBlock =
      "<div class=\"row\" data-index=\"3\">\n"
      "<label for=\"name\">Name</label>\n"
      "<input type=\"text\" id=\"name\" name=\"name\" value=\"{{.FileName}}\" required>\n"
      "<!-- the name as it was shared -- kept here -->\n"
      "<p title='v{{ .Version }}'>Some text &amp; more text, which runs on for a while.</p>\n"
      "<textarea rows=\"2\">{{.UUID}}</textarea>\n"
      "</div>\n";
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<body>\n";
  for (int i = 0; i < 20; ++i) page += kBlock;
  return page + "</body>\n</html>\n";
}

void BM_ParseLargeTemplate(benchmark::State& state) {
  const std::string page = LargePage();
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) {
    auto tmpl = ht::Set::Parse("large.html", page);
    if (!tmpl) {
      state.SkipWithError(tmpl.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(tmpl);
  }
  allocs.Report();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ParseLargeTemplate);

// Into a body that is kept and cleared, so that the figure counts the template's own
// allocations and not those of a growing string.
void BM_ExecuteShareTemplate(benchmark::State& state) {
  const auto tmpl = ht::Set::ParseFS(templates::FS, "share.html");
  if (!tmpl) {
    state.SkipWithError(tmpl.error().message.c_str());
    return;
  }
  const handlers::ShareData share;
  StringWriter w;
  w.out.reserve(1024);
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) {
    w.out.clear();
    if (!tmpl->Execute(w, "share.html", share)) state.SkipWithError("execute failed");
    benchmark::DoNotOptimize(w.out);
  }
  allocs.Report();
}
BENCHMARK(BM_ExecuteShareTemplate);

void BM_WriteEscaped(benchmark::State& state, std::string_view text) {
  StringWriter w;
  w.out.reserve(text.size() * 6);
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) {
    w.out.clear();
    ht::WriteEscaped(w, text);
    benchmark::DoNotOptimize(w.out);
  }
  allocs.Report();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_WriteEscaped, plain, std::string_view("0.1.0 notes-2024_final.txt"));
BENCHMARK_CAPTURE(BM_WriteEscaped, special,
                  std::string_view("<a href=\"x\">Tom & Jerry's \"best\" +1</a>"));

}  // namespace
