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

// Into a fresh body each time, as a response starts empty.
void BM_ExecuteShareTemplate(benchmark::State& state) {
  const auto tmpl = ht::Set::ParseFS(templates::FS, "share.html");
  if (!tmpl) {
    state.SkipWithError(tmpl.error().message.c_str());
    return;
  }
  const handlers::ShareData share;
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) {
    StringWriter w;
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
