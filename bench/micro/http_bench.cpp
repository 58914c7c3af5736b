// The server's per-request steps, and the whole way from request bytes to response bytes.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/fields.hpp>

#include "bench/micro/alloc_counter.hpp"
#include "internal/app/app.hpp"
#include "platform/htmltemplate/template_set.hpp"
#include "platform/http/clean_path.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/request_state.hpp"
#include "platform/http/wire/head_judge.hpp"
#include "platform/http/wire/head_scanner.hpp"
#include "platform/http/wire/response_head.hpp"
#include "platform/http/wire/sniff.hpp"
#include "templates/templates.hpp"
#include "tests/support/test_stream_readiness.hpp"

namespace {

namespace bhttp = boost::beast::http;
namespace http = platform::http;

std::string SharePage() {
  auto file = templates::FS.ReadFile("share.html");
  return file ? std::string(*file) : std::string();
}

void BM_IsCleanPath(benchmark::State& state, std::string_view path) {
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(http::IsCleanPath(path));
  allocs.Report();
}
BENCHMARK_CAPTURE(BM_IsCleanPath, root, std::string_view("/"));
BENCHMARK_CAPTURE(BM_IsCleanPath, check, std::string_view("/check"));
BENCHMARK_CAPTURE(BM_IsCleanPath, deep, std::string_view("/files/2024/reports/q3/summary.html"));

void BM_CleanPath(benchmark::State& state, std::string_view path) {
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(http::CleanPath(path));
  allocs.Report();
}
BENCHMARK_CAPTURE(BM_CleanPath, dotdot, std::string_view("/a/../check"));
BENCHMARK_CAPTURE(BM_CleanPath, messy, std::string_view("//files/./2024/../reports//q3/"));

void BM_DetectContentType(benchmark::State& state, const std::string& body) {
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(http::DetectContentType(body));
  allocs.Report();
}
BENCHMARK_CAPTURE(BM_DetectContentType, share_page, SharePage());
// Text falls through every signature to the binary-byte scan of the first 512 bytes.
BENCHMARK_CAPTURE(BM_DetectContentType, plain_text, std::string(2048, 'a'));

// The heads a request's steps are timed on: the load benchmark's, and a browser's.
constexpr std::string_view kCheckHead = "GET /check HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
constexpr std::string_view kBrowserHead =
    "GET /files/2024/report.html?view=1 HTTP/1.1\r\n"
    "Host: share.example:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

void BM_ScanHead(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    http::HeadScanner scan;
    benchmark::DoNotOptimize(scan.Scan(head));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(head.size()));
}
BENCHMARK_CAPTURE(BM_ScanHead, check, kCheckHead);
BENCHMARK_CAPTURE(BM_ScanHead, browser, kBrowserHead);

// A request's state taken from the loop's pool, its head parsed and judged, and the state given
// back, as the connection does for each request.
void BM_JudgeHead(benchmark::State& state, std::string_view head) {
  std::string bytes(head);
  http::HeadScanner scan;
  if (scan.Scan(bytes) != http::HeadScanner::Verdict::kComplete) {
    state.SkipWithError("the head is not whole");
    return;
  }
  http::CountedMemory memory{http::SystemBackedMemory()};
  http::RequestPool pool{memory};
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) {
    const auto request = pool.Take();
    benchmark::DoNotOptimize(
        http::JudgeHead(bytes, scan, request->memory, request->decoded_path, request->checked));
  }
  allocs.Report();
}
BENCHMARK_CAPTURE(BM_JudgeHead, check, kCheckHead);
BENCHMARK_CAPTURE(BM_JudgeHead, browser, kBrowserHead);

// The head of the empty 200 that "/check" gets, written into a fresh request state.
void BM_WriteHead(benchmark::State& state) {
  http::CountedMemory memory{http::SystemBackedMemory()};
  http::RequestPool pool{memory};
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) {
    const auto request = pool.Take();
    const http::Framing f{false, true, 11, "Mon, 21 Dec 2026 06:32:15 GMT"};
    benchmark::DoNotOptimize(http::WriteHead(request->response, f, request->memory));
  }
  allocs.Report();
}
BENCHMARK(BM_WriteHead);

// The application handler alone: the router, then the share page or the file endpoint, into a
// fresh response as the server gives each request, in memory lent by the loop.
void BM_Route(benchmark::State& state, std::string_view path) {
  const http::Handler h = app::New();
  const http::Request r{bhttp::verb::get, "GET", path, path, {}, 11, http::RequestFields({})};
  http::CountedMemory memory{http::SystemBackedMemory()};
  http::RequestPool pool{memory};
  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) {
    const auto request = pool.Take();
    http::ResponseWriter w(request->response);
    h(w, r);
    benchmark::DoNotOptimize(request->response);
  }
  allocs.Report();
}
BENCHMARK_CAPTURE(BM_Route, share, std::string_view("/"));
BENCHMARK_CAPTURE(BM_Route, check, std::string_view("/check"));
BENCHMARK_CAPTURE(BM_Route, redirect, std::string_view("/a/../check"));

// Whole connections over an in-memory stream: `requests` keep-alive requests for `path`, sent
// at once (pipelined), then the client closes. Reports the time and allocations per request.
void BM_ServeConnection(benchmark::State& state, std::string_view path, int requests) {
  const http::Handler h = app::New();
  std::string input;
  for (int i = 0; i < requests; ++i) {
    input.append("GET ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
  }
  boost::asio::io_context ioc;

  // Serves one connection; returns the bytes the server wrote.
  const auto serve = [&] {
    boost::beast::test::stream server(ioc);
    boost::beast::test::stream client(ioc);
    server.connect(client);
    server.append(input);
    server.close_remote();
    http::ServeConnection(std::move(server), h);
    ioc.restart();
    ioc.run();
    return std::string(client.str());
  };

  const std::string out = serve();
  std::size_t answers = 0;
  for (auto at = out.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
       at = out.find("HTTP/1.1 200 OK\r\n", at + 1)) {
    ++answers;
  }
  if (answers != static_cast<std::size_t>(requests)) {
    state.SkipWithError("the server did not answer every request with 200");
    return;
  }

  bench::AllocationsPerRequest allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(serve());
  allocs.Report(requests);
  state.counters["time/req"] =
      benchmark::Counter(static_cast<double>(state.iterations() * requests),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_ServeConnection, share_x100, std::string_view("/"), 100);
BENCHMARK_CAPTURE(BM_ServeConnection, check_x100, std::string_view("/check"), 100);
// One request a connection: the cost of setting a connection up and down, beside the request.
BENCHMARK_CAPTURE(BM_ServeConnection, share_x1, std::string_view("/"), 1);

// What a connection holds between requests: `kConnections` connections each get one request for
// `path`, are answered, and park until the next. An in-memory stream parks as a socket does, but
// its wait holds a one-byte read into the connection's buffer where a socket's holds nothing (the
// load benchmark measures a socket's). Reports the heap bytes and blocks each one holds then; the
// bytes include the answer waiting in the in-memory client (about 100 for "/check").
void BM_IdleConnection(benchmark::State& state, std::string_view path) {
  constexpr std::int64_t kConnections = 1000;
  const http::Handler h = app::New();
  const std::string request =
      std::string("GET ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
  boost::asio::io_context ioc;
  double held_bytes = 0;
  double held_blocks = 0;
  for (auto _ : state) {
    std::vector<boost::beast::test::stream> clients;
    std::vector<boost::beast::test::stream> servers;
    clients.reserve(static_cast<std::size_t>(kConnections));
    servers.reserve(static_cast<std::size_t>(kConnections));
    for (std::int64_t i = 0; i < kConnections; ++i) {
      servers.emplace_back(ioc);
      clients.emplace_back(ioc);
      servers.back().connect(clients.back());
      servers.back().append(request);
    }
    const std::int64_t bytes_before = bench::LiveBytes();
    const std::int64_t blocks_before = bench::LiveBlocks();
    ioc.restart();
    for (auto& server : servers) {
      http::ServeConnection(std::move(server), h);
    }
    ioc.poll();  // every connection answers and then waits for its next request
    held_bytes += static_cast<double>(bench::LiveBytes() - bytes_before);
    held_blocks += static_cast<double>(bench::LiveBlocks() - blocks_before);
    for (auto& client : clients) client.close();
    ioc.run();
  }
  const auto n = static_cast<double>(state.iterations() * kConnections);
  state.SetItemsProcessed(state.iterations() * kConnections);
  if (bench::CountsAllocations()) {
    state.counters["heap bytes/conn"] = held_bytes / n;
    state.counters["heap blocks/conn"] = held_blocks / n;
  }
}
BENCHMARK_CAPTURE(BM_IdleConnection, check, std::string_view("/check"));

}  // namespace
