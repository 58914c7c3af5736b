#pragma once

#include <algorithm>
#include <functional>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace platform::http {

// A response's header fields and body draw on the memory of the request they answer.
using Allocator = std::pmr::polymorphic_allocator<char>;
using Fields = boost::beast::http::basic_fields<Allocator>;

// A header field of a request, its value without the whitespace around it.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// A request's header fields, in the order they came.
class RequestFields {
 public:
  explicit RequestFields(std::span<const HeaderField> fields) : fields_(fields) {}

  // The value of the first field called `name`, whatever the case of either; empty when none is.
  [[nodiscard]] std::string_view Get(std::string_view name) const {
    for (const HeaderField& f : fields_) {
      if (boost::beast::iequals(f.name, name)) return f.value;
    }
    return {};
  }

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }

 private:
  std::span<const HeaderField> fields_;
};

// A request as a handler sees it: one that names a resource, in the origin or the absolute form
// (the server answers "OPTIONS *" and refuses CONNECT itself). Every view points into the
// request's state, which the server lends for the request and takes back once it is answered,
// so none may be kept past the call of the handler.
struct Request {
  boost::beast::http::verb method;
  std::string_view method_string;
  std::string_view target;  // as received
  std::string_view path;    // percent-decoded, beginning with '/'
  std::string_view query;   // still percent-encoded, without the '?'
  unsigned version;         // 10 or 11
  RequestFields header;
};

// Collects one response. The body is kept whole, so the server can give it a length and a
// sniffed type once the handler returns; nothing reaches the client before that.
class ResponseWriter {
 public:
  using Message = boost::beast::http::response<
      boost::beast::http::basic_string_body<char, std::char_traits<char>, Allocator>, Fields>;

  explicit ResponseWriter(Message& res) : res_(res) {}

  // Header fields to send; changes after the handler returns are not seen. Date,
  // Content-Length, Connection and Transfer-Encoding are the server's to write. A name must be a
  // token and a value free of controls but HTAB (CR, LF, NUL above all): a field that is not
  // makes the answer a 500, and the fault is logged on standard error.
  Fields& Header() { return res_.base(); }
  // Sets the status; only the first call counts, and without one the status is 200. A 204 or
  // 304 answer has no body: what is written for it is not sent. The status must be final: a 1xx
  // makes the answer a 500, and the fault is logged on standard error.
  void WriteHeader(boost::beast::http::status s) {
    if (!status_set_) res_.result(s);
    status_set_ = true;
  }
  void Write(std::string_view data) {
    status_set_ = true;
    std::pmr::string& body = res_.body();
    // The same test as the append's own, so that the compiler drops the append's growth.
    if (body.size() + data.size() > body.capacity()) return GrowAndWrite(data);
    body.append(data);
  }

 private:
  // The room a body takes at first: a small page then grows no more, where one written in pieces
  // would otherwise be copied at each size below its own.
  static constexpr std::size_t kFirstRoom = 1024;

  // Out of the way of the append, which seldom needs it.
  [[gnu::noinline]] void GrowAndWrite(std::string_view data) {
    std::pmr::string& body = res_.body();
    body.reserve(std::max(body.size() + data.size(), kFirstRoom));
    body.append(data);
  }

  Message& res_;
  bool status_set_ = false;
};

// Answers one request. Called on the task that serves the connection, possibly on several
// threads at once, so it must not change shared state. An exception that escapes it ends the
// request: the connection is closed without a response and the reason logged on standard error.
using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

}  // namespace platform::http
