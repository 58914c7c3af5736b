#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/http_client.hpp"
#include "tests/e2e/morv_process.hpp"

namespace tests::e2e {

// The share page as the program serves it: the template from the source tree with its one
// action removed, since the version is empty.
[[nodiscard]] const std::string& SharePage();

// The answer to GET "/" and to every path but "/check".
void ExpectSharePage(const Response& r);

// The answer of the file endpoint to every method but HEAD: an empty body that says so.
void ExpectEmptyFile(const Response& r);

// Succeeds when nothing listens on 127.0.0.1:8080. A program already there would answer in
// place of the one under test, since a second one fails to bind only after its start-up line.
[[nodiscard]] ::testing::AssertionResult PortIsFree();

// Starts `binary` as `morv file` on the real port, once nothing else listens there, and waits for
// its start-up line and for it to take a connection.
[[nodiscard]] platform::Result<MorvProcess> StartServer(const std::string& binary = MORV_BINARY);

// Stops the server `p` and checks that it was running until then and that it wrote nothing but
// its start-up line.
void ExpectCleanStop(MorvProcess& p);

// Runs one `morv file` for all the tests of a suite, on the real port.
class ServerTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  // Stops the server and checks that it wrote nothing but its start-up line.
  static void TearDownTestSuite();

 protected:
  // Fails the test at once when the server did not start.
  void SetUp() override;

  static std::optional<MorvProcess>& Server();
};

}  // namespace tests::e2e
