#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/errc.hpp>

#include "internal/errx/errx.hpp"

namespace {

const platform::Error kBindFailed{
    boost::system::errc::make_error_code(boost::system::errc::address_in_use),
    "listen tcp :8080: bind: address already in use"};

// Points `fd` at a packet-mode pipe (O_DIRECT) for its lifetime: every write(2) stays a packet of
// its own, so a line handed over in pieces reads back as several packets. The write end is
// non-blocking, so a writer that floods the pipe fails instead of hanging the test.
class Tap {
 public:
  explicit Tap(int fd) : fd_(fd), saved_(dup(fd)) {
    int p[2];
    if (saved_ < 0 || pipe2(p, O_DIRECT | O_CLOEXEC) != 0) {
      return;
    }
    // F_SETFL replaces the status flags, O_DIRECT among them.
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    dup2(p[1], fd_);
    close(p[1]);
    read_ = p[0];
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;
  ~Tap() {
    Restore();
    if (read_ >= 0) {
      close(read_);
    }
  }

  bool Ok() const { return read_ >= 0; }

  // Restores `fd` and returns what was written to it, one string per write.
  std::vector<std::string> Packets() {
    Restore();
    std::vector<std::string> packets;
    char buf[65536];
    // With the only write end closed, read() returns each packet whole and then 0.
    for (ssize_t n; read_ >= 0 && (n = read(read_, buf, sizeof buf)) > 0;) {
      packets.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return packets;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
  }

  int fd_;
  int saved_;
  int read_ = -1;
};

struct Output {
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// Runs `call` with fds 1 and 2 tapped. Nothing may report a failure while they are tapped, or the
// report would land in the pipes.
Output Capture(const std::function<void()>& call) {
  std::fflush(stdout);
  std::fflush(stderr);
  Tap out(STDOUT_FILENO);
  Tap err(STDERR_FILENO);
  if (!out.Ok() || !err.Ok()) {
    return {{"<no pipe>"}, {"<no pipe>"}};
  }
  call();
  return {out.Packets(), err.Packets()};
}

TEST(Errx, WritesEachLineToStandardOutputInOneWrite) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string_view want;
  } cases[] = {
      {"Error with empty text", [] { errx::Error(""); }, "error: morv: \n"},
      {"Error with text", [] { errx::Error("missing file argument"); },
       "error: morv: missing file argument\n"},
      {"Error does not format", [] { errx::Error("100%% %s"); }, "error: morv: 100%% %s\n"},
      {"Perror", [] { errx::Perror(kBindFailed); },
       "error: morv: listen tcp :8080: bind: address already in use\n"},
      {"Log plain words", [] { errx::Log("serving the share page"); },
       "morv: serving the share page\n"},
      {"Log %d", [] { errx::Log("%d requests", 42); }, "morv: 42 requests\n"},
      {"Log %s", [] { errx::Log("listening on %s", std::string(":8080")); },
       "morv: listening on :8080\n"},
      {"Log fills conversions in order", [] { errx::Log("%s=%d", "port", 8080); },
       "morv: port=8080\n"},
      {"Log %%", [] { errx::Log("100%%"); }, "morv: 100%\n"},
      {"Log too few values", [] { errx::Log("%s and %s", "a"); }, "morv: a and \n"},
      {"Log too many values", [] { errx::Log("plain", 1, "two"); }, "morv: plain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output got = Capture(c.call);
    EXPECT_EQ(got.out, std::vector<std::string>{std::string(c.want)});
    EXPECT_EQ(got.err, std::vector<std::string>{});
  }
}

TEST(Errx, LogSurvivesMalformedConversions) {
  // Only the prefix is fixed: the rest is the formatter's best effort.
  for (std::string_view msg : {"50%", "50% done", "%", "%d", "%y and %", "%1% %3%"}) {
    SCOPED_TRACE(msg);
    Output got = Capture([msg] { errx::Log(msg); });
    ASSERT_EQ(got.out.size(), 1u);
    EXPECT_EQ(got.out[0].substr(0, 6), "morv: ");
    EXPECT_EQ(got.err, std::vector<std::string>{});
  }
}

TEST(Errx, IgnoresAFailedWrite) {
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  dup2(ro, STDOUT_FILENO);
  close(ro);
  // Each write fails with EBADF; the calls must return rather than retry forever or abort.
  errx::Error("lost");
  errx::Perror(kBindFailed);
  errx::Log("lost %d", 1);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

TEST(ErrxDeathTest, FatalPerrorWritesThePerrorLineAndExitsWithOne) {
  // The matcher sees the child's standard error, so standard output is sent there and standard
  // error itself to /dev/null: the matched text can only come from fd 1. The atexit handler
  // must not run, nor may anything follow the line.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        std::atexit([] { [[maybe_unused]] auto n = write(STDOUT_FILENO, "atexit ran\n", 11); });
        errx::FatalPerror(kBindFailed);
      },
      ::testing::ExitedWithCode(1),
      "^error: morv: listen tcp :8080: bind: address already in use\n$");
}

}  // namespace
