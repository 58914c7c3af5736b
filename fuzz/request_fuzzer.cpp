// The whole request path in process: the input is what a client sends before it closes the
// connection, served by the real application over an in-memory stream.
//
// Property: how TCP cuts the input up does not change the answer. Served in reads of k bytes
// (k from 1 to 16, taken from the first byte of the input, which is still part of it, and
// scaled up past 4 KiB of input so that no run takes more than a few thousand reads), the
// server writes exactly the bytes it writes when it reads the input whole, Date values aside.
// What it writes is empty or starts with an HTTP/1.1 status line, it never throws, and it
// finishes once it has read the end of the input.
//
// The oracle is the server itself on another delivery, never its own head reader: a reader
// whose judgement depends on where its reads end fails here whatever it judges.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "fuzz/check.hpp"
#include "internal/app/app.hpp"
#include "platform/http/loop/connection.hpp"
#include "tests/support/test_stream_readiness.hpp"
#include "tests/unit/http/mask_dates.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

using fuzz::Check;
using fuzz::Fail;
using tests::MaskDates;

// Serves a client that sent `in` and closed its end, in reads of at most `read_size` bytes;
// returns what the server wrote, Dates masked.
std::string Serve(std::string_view in, std::size_t read_size) {
  static const platform::http::Handler handler = app::New();
  net::io_context ioc;
  beast::test::stream server(ioc);
  beast::test::stream client(ioc);
  server.connect(client);
  server.read_size(read_size);
  boost::system::error_code ec;
  net::write(client, net::buffer(in.data(), in.size()), ec);
  Check(!ec, "the in-memory stream refuses the input", ec.message());
  client.close();

  // The connection holds the loop's only work: the run ends when the connection does.
  try {
    platform::http::ServeConnection(std::move(server), handler);
    ioc.run();
  } catch (const std::exception& ex) {
    Fail("serving the connection throws", ex.what());
  } catch (...) {
    Fail("serving the connection throws");
  }
  return MaskDates(client.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string whole = Serve(in, in.size() + 1);
  Check(whole.empty() || whole.starts_with("HTTP/1.1 "), "the server writes a non-response");
  if (size == 0) return 0;
  const std::size_t k = (1 + data[0] % 16) * std::max<std::size_t>(1, size / 4096);
  const std::string split = Serve(in, k);
  if (split != whole) {
    Fail("reads of " + std::to_string(k) + " bytes get another answer than the whole input",
         split.substr(0, 200) + " | whole: " + whole.substr(0, 200));
  }
  return 0;
}
