#pragma once

namespace platform::http {

// Has the registration of descriptor `fd` with an event loop, made after this call, wake one of
// the loops that wait on what it refers to rather than all (EPOLLEXCLUSIVE): for a listening
// socket that every loop watches, a newcomer then wakes one idle loop, and a busy loop leaves it
// to the others. Asio registers every descriptor with the same events and cannot ask for this,
// so the program is linked with epoll_ctl wrapped, and the wrapper amends these registrations.
// For descriptors marked before the loops run and open for good, as a mark outlives its
// descriptor; there is room for one a CPU.
void WakeOneWaiter(int fd);

}  // namespace platform::http
