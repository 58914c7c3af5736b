// The whole request path in process: the input is what a client sends before it closes the
// connection, served by the real application over an in-memory stream.
//
// Property: what the server writes is a sequence of complete HTTP/1.1 responses with valid
// statuses, each with a Date and, unless it answers HEAD, a Content-Length. They answer, in
// order, the requests that the server's own head reader finds in the input, and then at most
// the refusal of what follows them. A response that keeps the connection answers a request that
// asked to keep it and whose body was read whole, and the next request, if there is one, gets
// an answer too, as does a whole request head that cannot be read; a response that closes the
// connection is the last. An interim 100 (Continue)
// answers only a request that expects one. The server never throws, and it finishes once it has
// read the end of the input.
//
// Where requests begin and end is taken from the reader, not checked: the reader's own tests
// cover that. What is checked is the connection loop and the responses it writes.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/check.hpp"
#include "internal/app/app.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/refusal.hpp"
#include "platform/http/request_head.hpp"
#include "platform/http/test_stream_readiness.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using fuzz::Check;
using fuzz::Fail;

// A request whose head the server reads.
struct Sent {
  bool head = false;
  bool expects_continue = false;
  bool keep_alive = false;
  bool body_read = false;
};

struct Requests {
  std::vector<Sent> sent;
  // The refusal of the bytes after the last request read, when they are not a request head
  // the server can read.
  std::optional<http::status> refusal;
  // The bytes after the last request read hold an empty line, which ends a head (RFC 9112
  // section 2.1), but the reader neither took them for one nor refused them.
  bool whole_head_unread = false;
};

// A connection whose client sent `in` and closed its end: the server reads `in`, then the end
// of the stream, and what it writes collects at the client.
struct Connection {
  beast::test::stream server;
  beast::test::stream client;

  Connection(net::io_context& ioc, std::string_view in) : server(ioc), client(ioc) {
    server.connect(client);
    boost::system::error_code ec;
    net::write(client, net::buffer(in.data(), in.size()), ec);
    Check(!ec, "the in-memory stream refuses the input", ec.message());
    client.close();
  }
};

// Runs `task` on `ioc` to its end, which must come once the input is read.
void RunToEnd(net::io_context& ioc, net::awaitable<void> task, std::string_view what) {
  bool finished = false;
  net::co_spawn(ioc, std::move(task), [&](const std::exception_ptr& e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Fail(std::string(what) + " throws", ex.what());
      } catch (...) {
        Fail(std::string(what) + " throws");
      }
    }
    finished = true;
  });
  ioc.run();
  Check(finished, std::string(what) + " does not finish after the end of the input");
}

// Reads the requests from `s` with the server's own head reader and body discarder, so that
// where each request begins and ends is as the server sees it, until a request the server would
// not follow with another.
net::awaitable<void> ReadRequests(beast::test::stream s, Requests& out) {
  namespace ph = platform::http;
  beast::flat_buffer buffer(ph::connection::kBufferLimit);
  for (;;) {
    ph::RequestParser parser;
    parser.header_limit(ph::connection::kHeaderLimit);
    parser.body_limit(boost::none);
    if (auto ec = co_await ph::ReadRequestHead(s, buffer, parser, ph::connection::kHeaderLimit)) {
      const std::string_view unread = ph::Unread(buffer);
      out.refusal = ph::ReadRefusal(ec, parser, unread);
      out.whole_head_unread = !out.refusal && !parser.is_header_done() &&
                              unread.find("\r\n\r\n") != std::string_view::npos;
      co_return;
    }
    const auto& req = parser.get();
    Sent sent;
    sent.head = req.method() == http::verb::head;
    sent.expects_continue = !parser.is_done() && req.version() >= 11 &&
                            beast::iequals(req[http::field::expect], "100-continue");
    sent.body_read = !co_await ph::connection::DiscardBody(s, buffer, parser);
    sent.keep_alive = sent.body_read && parser.keep_alive();
    out.sent.push_back(sent);
    if (!sent.keep_alive) co_return;
  }
}

struct Response {
  unsigned status = 0;
  bool keep_alive = false;
  boost::optional<std::uint64_t> content_length;
};

// Parses the response at the front of `out` and removes it; fails the input if there is none.
Response TakeResponse(std::string_view& out, bool head) {
  http::response_parser<http::string_body> p;
  // A redirect's Location can be several times the request target, which may be 64 KiB.
  p.header_limit(1024 * 1024);
  p.body_limit(boost::none);
  p.eager(true);
  if (head) p.skip(true);
  boost::system::error_code ec;
  while (!p.is_done()) {
    if (out.empty()) Fail("the server writes a truncated response");
    const std::size_t n = p.put(net::buffer(out.data(), out.size()), ec);
    out.remove_prefix(n);
    if (ec == http::error::need_more) Fail("the server writes a truncated response");
    if (ec) Fail("the server writes something that is not a response", ec.message());
  }
  const auto& res = p.get();
  Check(res.version() == 11, "a response is not HTTP/1.1");
  Check(res.result_int() >= 100 && res.result_int() <= 599, "a response has an invalid status");
  Response r{res.result_int(), p.keep_alive(), p.content_length()};
  if (r.status != 100) {
    Check(res.find(http::field::date) != res.end(), "a response has no Date");
    Check(head || r.content_length.has_value(), "a response to other than HEAD has no length");
  }
  return r;
}

// Checks `out`, all that the server wrote, against the requests read from the same input.
void CheckResponses(const Requests& reqs, std::string_view out) {
  std::size_t answered = 0;
  bool continued = false;
  while (!out.empty()) {
    if (answered == reqs.sent.size()) {
      Check(reqs.refusal.has_value(), "a response answers no request");
      const Response r = TakeResponse(out, false);
      Check(r.status == static_cast<unsigned>(*reqs.refusal),
            "an unreadable request gets another status than its refusal");
      Check(!r.keep_alive, "a refusal keeps the connection");
      Check(out.empty(), "the server writes after a refusal");
      return;
    }
    const Sent& s = reqs.sent[answered];
    const Response r = TakeResponse(out, s.head);
    if (r.status == 100) {
      Check(s.expects_continue && !continued, "a 100 (Continue) that was not asked for");
      continued = true;
      continue;
    }
    ++answered;
    continued = false;
    if (!r.keep_alive) {
      // A refused HEAD request still gets the refusal's body.
      const bool refusal_body =
          s.head && r.status >= 400 && r.content_length && out.size() == *r.content_length;
      Check(out.empty() || refusal_body, "the server writes after closing the connection");
      return;
    }
    Check(s.keep_alive, "a response keeps a connection the request did not keep");
  }
  Check(answered == reqs.sent.size(), "a request gets no response");
  Check(!reqs.refusal, "an unreadable request gets no refusal");
  Check(!reqs.whole_head_unread, "a whole request head gets neither an answer nor a refusal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::http::Handler handler = app::New();
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Requests reqs;
  {
    net::io_context ioc;
    Connection c(ioc, in);
    RunToEnd(ioc, ReadRequests(std::move(c.server), reqs), "reading the requests");
  }

  net::io_context ioc;
  Connection c(ioc, in);
  RunToEnd(ioc, platform::http::ServeConnection(std::move(c.server), handler), "ServeConnection");
  CheckResponses(reqs, c.client.str());
  return 0;
}
