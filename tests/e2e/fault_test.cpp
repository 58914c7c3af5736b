// A fault in a request handler, shown by a program whose share page does not parse: the server
// drops that one connection, says why on standard error, and goes on serving.

#include <algorithm>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/http_client.hpp"
#include "tests/e2e/morv_process.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::e2e {
namespace {

TEST(HandlerFault, ClosesThatConnectionUnansweredAndServesTheOthers) {
  auto p = StartServer(MORV_BROKEN_BINARY);
  ASSERT_TRUE(p) << p.error().message;

  auto before = Connection::Open("127.0.0.1");
  ASSERT_TRUE(before) << before.error().message;
  auto r = before->RoundTrip(Request("GET", "/check"));
  ASSERT_TRUE(r) << r.error().message;

  auto c = Connection::Open("127.0.0.1");
  ASSERT_TRUE(c) << c.error().message;
  const std::string client = "127.0.0.1:" + std::to_string(c->LocalPort());
  // The request behind the faulty one must not be answered either.
  auto sent = c->Send(Request("GET", "/") + Request("GET", "/check"));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_TRUE(c->ClosedByPeer()) << "the connection got an answer or stayed open";

  ASSERT_TRUE(p->WaitForOutput(Stream::kStderr, "\n")) << "stderr: " << p->Stderr();
  const std::string line = p->Stderr();
  EXPECT_NE(line.find(client), std::string::npos) << line;
  EXPECT_NE(line.find("share.html"), std::string::npos) << line;

  auto kept = before->RoundTrip(Request("GET", "/check"));
  ASSERT_TRUE(kept) << kept.error().message;
  ExpectEmptyFile(*kept);
  auto after = Connection::Open("127.0.0.1");
  ASSERT_TRUE(after) << after.error().message;
  auto fresh = after->RoundTrip(Request("GET", "/check"));
  ASSERT_TRUE(fresh) << fresh.error().message;
  ExpectEmptyFile(*fresh);

  EXPECT_EQ(p->Stop().signal, SIGTERM);
  EXPECT_EQ(p->Stdout(), kStartupLine);
  EXPECT_EQ(std::count(p->Stderr().begin(), p->Stderr().end(), '\n'), 1) << p->Stderr();
  EXPECT_EQ(p->Stderr(), line);
}

}  // namespace
}  // namespace tests::e2e
