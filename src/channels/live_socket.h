#pragma once

// The live view's channel (--live PATH): a local socket the running bridge listens on, where
// readers connect to watch its traffic as it happens. A Unix stream socket at PATH on POSIX; a
// named pipe (\\.\pipe\NAME) on Windows.
//
// - Who may watch is who may open the socket: on POSIX it is made with LIVE_SOCKET_MODE (its
//   user and group), in the group the bridge runs as or the folder gives; on Windows the pipe's
//   security descriptor allows its owner and the Administrators, and no one else.
// - A name that is already there is taken over only when it is a socket of the bridge's user
//   that no one listens on any more (left by a bridge that was killed): anything else (a file, a
//   socket of another user, a bridge listening there) fails the opening. The socket is removed
//   at the end, when the name still leads to it.
// - Readers are taken in the loop's wait and never hold it: at most LIVE_READERS_MAX at once,
//   and the next refused (closed at once, told to the caller); each with a ring of its own
//   (LIVE_READER_BUFFER) that the caller fills with whole records and that is written as far as
//   the reader takes it, without waiting. What does not fit is dropped whole, and nothing more
//   is taken until the caller has put in its notice of the loss, once the reader has caught up
//   (live_reader_notice_due), so that the reader gets the notice where the loss was.
// - A reader gone (its end closed, a write refused) is closed without a word.
//
// The platform's part of the state is in its folder's channel_state.h (LiveListenHandle,
// LiveReaderHandle). Error numbers are errno values on both platforms.

#include <cstddef>
#include <cstdint>

#include "channel_state.h"
#include "channels/byte_ring.h"
#include "channels/input_wait.h"

// Readers at once: a few people looking at one bridge (an operator, a colleague, a collector);
// more would each take a ring of memory for a view no one needs four of.
inline constexpr std::size_t LIVE_READERS_MAX = 4;

// How far a reader may fall behind before blocks are dropped for it: more than the most a turn
// records (the capture's buffer holds a turn's blocks, 256 KiB), so that a reader that pauses for
// a moment (Wireshark redrawing, a pipe behind it) loses nothing.
inline constexpr std::size_t LIVE_READER_BUFFER = std::size_t{256} * 1024;

// A reader that has had blocks dropped has caught up once no more than this waits for it: then
// it is told of the loss, and blocks are taken again.
inline constexpr std::size_t LIVE_CATCH_UP_LEVEL = LIVE_READER_BUFFER / 2;

#ifndef _WIN32
// The socket's mode: its user and its group may connect (watch), no one else.
inline constexpr unsigned LIVE_SOCKET_MODE = 0660;
#endif

using LiveRing = ByteRing<LIVE_READER_BUFFER>;

struct LiveReader {
    LiveReaderHandle os;
    LiveRing ring;
    bool on = false;
    // The last write stopped with bytes left that the reader did not take: the wait waits for it
    // to take more.
    bool behind = false;
};

struct LiveSocket {
    LiveListenHandle os;
    const char* path = nullptr;  // as given, kept to remove the socket at the end
    LiveReader readers[LIVE_READERS_MAX];
    std::size_t watching = 0;  // readers on
};

// What a serve found: the readers that joined (bit i: readers[i]) and their processes, and the
// processes refused for want of room.
struct LiveArrivals {
    std::uint32_t joined = 0;
    long joined_process[LIVE_READERS_MAX] = {};  // 0: not known
    std::size_t refused = 0;
    long refused_process[LIVE_READERS_MAX] = {};  // the first LIVE_READERS_MAX refused
};

[[nodiscard]] inline bool live_socket_on(const LiveSocket& socket)
{
    return socket.path != nullptr;
}

// Listens at `path`, as said above. `path` must outlive the socket (the command line's argument
// does). False, with `error` (errno), when it cannot.
[[nodiscard]] bool live_socket_open(LiveSocket& socket, const char* path, int& error);

// Names what the wait must wait on: a reader knocking, a reader gone, a reader that takes more.
void live_socket_arm(LiveSocket& socket, WaitSet& set);

// After the wait: readers gone closed, readers knocking taken in the free places or refused.
[[nodiscard]] LiveArrivals live_socket_serve(LiveSocket& socket, const WaitSet& set);

// Writes what waits for each reader as far as it takes it now; a reader gone is closed.
void live_socket_flush(LiveSocket& socket);

// Writes out what waits for the readers, waiting for them at most `bound_ms` in all, closes
// them, closes the socket and removes its name.
void live_socket_close(LiveSocket& socket, long bound_ms);

// The rings, platform-free (live_socket.cpp).

// Takes the `length` bytes in whole, or drops them whole (when they do not fit, or while a loss
// is still to be told of). True when taken.
bool live_reader_put(LiveReader& reader, const void* bytes, std::size_t length);

// Whether the reader has had bytes dropped and has caught up: its notice is due.
[[nodiscard]] bool live_reader_notice_due(const LiveReader& reader);

// Puts in the notice of the loss (`length` bytes, which must fit in what is free once the notice
// is due) and takes bytes again from then on.
void live_reader_told(LiveReader& reader, const void* bytes, std::size_t length);

// The platform's part, for live_socket.cpp: sends at most `length` bytes without waiting;
// returns how many were taken (0: none now), or -1 when the reader is gone.
[[nodiscard]] long live_os_send(LiveReader& reader, const char* bytes, std::size_t length);
// Closes the reader's end.
void live_os_close_reader(LiveReader& reader);

// The reader's end is closed, its ring emptied, its place free.
void live_reader_gone(LiveSocket& socket, LiveReader& reader);

// Writes what waits for one reader as far as it takes it; closes it when it is gone. False then.
bool live_reader_drain(LiveSocket& socket, LiveReader& reader);
