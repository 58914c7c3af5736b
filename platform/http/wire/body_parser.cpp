#include "platform/http/wire/body_parser.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/http/wire/head_scanner.hpp"

namespace platform::http {

boost::system::error_code StartBody(BodyParser& parser, BodyFraming f) {
  // Trailer fields are bounded as a head's are.
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser.body_limit(boost::none);  // the body is dropped as it arrives
  constexpr std::string_view kLine = "POST / HTTP/1.1\r\n";
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n\r\n";
  constexpr std::string_view kLength = "Content-Length: ";
  // The longest head below: the line, the length's name, 20 digits and two CRLFs.
  char head[kLine.size() + kLength.size() + 20 + 4];
  char* end = std::copy(kLine.begin(), kLine.end(), head);
  if (f.kind == BodyFraming::Kind::kChunked) {
    end = std::copy(kChunked.begin(), kChunked.end(), end);
  } else {
    end = std::copy(kLength.begin(), kLength.end(), end);
    end = std::to_chars(end, head + sizeof head, f.length).ptr;
    end = std::copy_n("\r\n\r\n", 4, end);
  }
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head, static_cast<std::size_t>(end - head)), ec);
  return ec;
}

}  // namespace platform::http
