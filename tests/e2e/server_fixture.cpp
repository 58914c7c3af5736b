/*
 * Runs the server for the end-to-end tests and checks its two kinds of answer. StartServer goes
 * from a free port through the start-up line to a first accepted connection. ServerTest keeps the
 * resulting process in one static slot for a whole suite; when the start fails, the slot stays
 * empty and the message waits in StartError for each test's SetUp to report.
 */
#include "tests/e2e/server_fixture.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace tests::e2e {
namespace {

namespace http = boost::beast::http;

std::string& StartError() {
  static std::string err;
  return err;
}

}  // namespace

const std::string& SharePage() {
  // Read once, at the first call. A file that cannot be opened gives an empty string, which
  // ExpectSharePage reports.
  static const std::string page = [] {
    std::ifstream in(MORV_SHARE_TEMPLATE, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view kAction = "{{.Version}}";
    if (auto at = text.find(kAction); at != std::string::npos) text.erase(at, kAction.size());
    return text;
  }();
  return page;
}

void ExpectSharePage(const Response& r) {
  // ASSERT leaves only this function; the calling test goes on.
  ASSERT_FALSE(SharePage().empty()) << "cannot read " MORV_SHARE_TEMPLATE;
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(r[http::field::content_length], std::to_string(SharePage().size()));
  EXPECT_EQ(r.body(), SharePage());
}

void ExpectEmptyFile(const Response& r) {
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r.count(http::field::content_type), 0u) << r[http::field::content_type];
  EXPECT_EQ(r[http::field::content_length], "0");
  EXPECT_EQ(r.count(http::field::transfer_encoding), 0u);
  EXPECT_EQ(r.body(), "");
}

::testing::AssertionResult PortIsFree() {
  if (Connection::Open("127.0.0.1", Clock::now())) {
    return ::testing::AssertionFailure() << "another program listens on port " << kPort;
  }
  return ::testing::AssertionSuccess();
}

platform::Result<MorvProcess> StartServer(const std::string& binary) {
  if (auto free = PortIsFree(); !free) {
    return platform::Error{make_error_code(boost::system::errc::address_in_use), free.message()};
  }
  auto p = MorvProcess::Start(binary, {"morv", "file"});
  if (!p) return p.error();
  if (!p->WaitForStartup()) {
    return platform::Error{
        make_error_code(boost::system::errc::timed_out),
        "no start-up line; stdout: \"" + p->Stdout() + "\", stderr: \"" + p->Stderr() + "\""};
  }
  // The start-up line comes before the server listens.
  if (auto c = Connection::Open("127.0.0.1"); !c) return c.error();
  // The process cannot be copied, so it is moved into the result. On the error returns above, p's
  // destructor ends the child.
  return std::move(*p);
}

// A server that exited by itself has a code and no signal, so the comparison with SIGTERM fails.
// Stop comes first because only then is the output complete.
void ExpectCleanStop(MorvProcess& p) {
  // Any other end means the server died while serving.
  EXPECT_EQ(p.Stop().signal, SIGTERM);
  EXPECT_EQ(p.Stdout(), kStartupLine);
  EXPECT_EQ(p.Stderr(), "");
}

std::optional<MorvProcess>& ServerTest::Server() {
  static std::optional<MorvProcess> server;
  return server;
}

void ServerTest::SetUpTestSuite() {
  auto p = StartServer();
  if (!p) {
    StartError() = p.error().message;
    return;
  }
  // emplace, because MorvProcess has no move assignment.
  Server().emplace(std::move(*p));
}

void ServerTest::TearDownTestSuite() {
  if (!Server()) return;
  // Any other end means the server died while serving.
  EXPECT_EQ(Server()->Stop().signal, SIGTERM);
  EXPECT_EQ(Server()->Stdout(), kStartupLine);
  EXPECT_EQ(Server()->Stderr(), "");
  // Empties the slot for the next suite: a process left here would let SetUp pass even if that
  // suite's own start had failed.
  Server().reset();
}

void ServerTest::SetUp() {
  if (!Server()) GTEST_FAIL() << "morv did not start: " << StartError();
}

}  // namespace tests::e2e
