#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

struct Answer {
  unsigned status;
  std::string location;
  std::string body;
};

Answer Serve(const Router& mux, std::string_view path, std::string_view query = {}) {
  ResponseWriter::Message res;
  ResponseWriter w(res);
  mux.ServeHTTP(w, Request{bhttp::verb::get, "GET", path, path, query, 11, RequestFields({})});
  // Copies the location and body out of the message, which ends with this call.
  return {res.result_int(), std::string(res[bhttp::field::location]), std::string(res.body())};
}

Handler Says(std::string text) {
  return [text](ResponseWriter& w, const Request&) { w.Write(text); };
}

TEST(Router, ExactPatternWinsOverCatchAllWhateverTheOrder) {
  Router first_catch_all;
  first_catch_all.Handle("/", Says("page"));
  first_catch_all.Handle("/check", Says("file"));
  Router first_exact;
  first_exact.Handle("/check", Says("file"));
  first_exact.Handle("/", Says("page"));

  // Only /check itself gets the file: a trailing slash, a longer name or another letter case falls
  // to the catch-all.
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/", "page"},        {"/check", "file"},  {"/check/", "page"},
      {"/check/x", "page"}, {"/checkx", "page"}, {"/CHECK", "page"},
  };
  for (const Router* mux : {&first_catch_all, &first_exact}) {
    for (auto [path, want] : cases) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Serve(*mux, path).body, want);
    }
  }
}

TEST(Router, RedirectsUncleanPathsKeepingTheQuery) {
  Router mux;
  mux.Handle("/", Says("page"));
  struct Case {
    std::string_view path, query, location;
  } cases[] = {
      {"/a/../check", "q=1", "/check?q=1"},
      {"//check", "", "/check"},
      {"/x//y/", "", "/x/y/"},
      {"/./check", "a=b&c", "/check?a=b&c"},
      {"/check/..", "", "/"},
      // The path is decoded; the location must carry it encoded again.
      {"/a b/../c d", "", "/c%20d"},
      {"/x/../%?", "", "/%25%3F"},
  };
  for (auto [path, query, location] : cases) {
    SCOPED_TRACE(path);
    const Answer a = Serve(mux, path, query);
    // 307 makes the client repeat the same method at the new place.
    EXPECT_EQ(a.status, 307U);
    EXPECT_EQ(a.location, location);
    EXPECT_EQ(a.body, "");
  }
}

// A route's own path is served by it only when the path is clean; a later registration of a
// pattern replaces the earlier one.
TEST(Router, ServesAPatternsPathOnlyWhenItIsClean) {
  Router mux;
  mux.Handle("/", Says("page"));
  mux.Handle("/a/../b", Says("unclean"));
  mux.Handle("/b", Says("first"));
  mux.Handle("/b", Says("b"));
  const Answer unclean = Serve(mux, "/a/../b");
  EXPECT_EQ(unclean.status, 307U);
  EXPECT_EQ(unclean.location, "/b");
  EXPECT_EQ(Serve(mux, "/b").body, "b");
}

TEST(Router, WithoutCatchAllUnknownPathsAreNotFound) {
  Router mux;
  mux.Handle("/check", Says("file"));
  EXPECT_EQ(Serve(mux, "/check").body, "file");
  EXPECT_EQ(Serve(mux, "/other").status, 404U);
}

}  // namespace
}  // namespace platform::http
