#include "platform/http/loop/poller.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/loop/loop_state.hpp"

namespace platform::http {
namespace {

// One end of a socket pair whose peer sends again as soon as a byte is taken: a client that
// always has more for the loop.
struct Busy {
  Busy() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds.data()), 0); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() {
    ::close(fds[0]);
    ::close(fds[1]);
  }

  std::array<int, 2> fds{};  // the server's end, and the client's
  Watched watched;
};

// Sockets that keep becoming ready, more than a turn of the poller takes, must not keep the loop
// from its other work: taking in newcomers waits on it.
TEST(Poller, ClientsThatAlwaysHaveMoreLeaveTheLoopItsOtherWork) {
  boost::asio::io_context loop;
  // The loop's own, which outlives what the loop holds in its memory.
  Poller& poller = LoopState::Of(loop.get_executor()).poller;
  std::vector<Busy> busy(200);
  std::size_t served = 0;
  std::size_t served_when_other_work_ran = 0;
  constexpr std::size_t kEnough = 100'000;

  // Takes a byte, has the client send one more, and waits again, until enough were served.
  struct Serve {
    void operator()(const boost::system::error_code& ec) const {
      if (ec) return;
      char byte = 0;
      EXPECT_EQ(::read(b->fds[0], &byte, 1), 1);
      if (++*served == kEnough) return;
      EXPECT_EQ(::write(b->fds[1], "x", 1), 1);
      b->watched.Wait(Watched::For::kReading, *this);
    }
    Busy* b;
    std::size_t* served;
  };
  for (Busy& b : busy) {
    ASSERT_FALSE(poller.Add(b.fds[0], b.watched));
    EXPECT_EQ(::write(b.fds[1], "x", 1), 1);
    b.watched.ReadAll();
    b.watched.Wait(Watched::For::kReading, Serve{&b, &served});
  }
  // Once serving has begun, other work is posted behind it.
  while (served == 0) loop.run_one();
  boost::asio::post(loop, [&] { served_when_other_work_ran = served; });
  while (served < kEnough && served_when_other_work_ran == 0) loop.run_one();

  EXPECT_GT(served_when_other_work_ran, 0U) << "served " << served << " before anything else ran";
  // Within a turn or two of a batch each, not after a round of every client.
  EXPECT_LT(served_when_other_work_ran, busy.size());
}

}  // namespace
}  // namespace platform::http
