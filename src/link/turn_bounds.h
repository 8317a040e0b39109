#pragma once

// How much one turn of the loop serves, and how long its one wait may last, on every platform.
// A turn serves all that is ready, each link up to its bound, so that one busy link cannot
// starve another: the console, the device and the controller are all served again within one
// turn's work.

#include <cstddef>
#include <cstdint>

#include "link/link_codes.h"

// The device bytes one turn reads and routes. Each printed byte becomes about 45 bytes of
// console text, so a turn's bytes make at most some 23 KiB of it: a third of the console's ring
// (channels/console_buffer.h), which a console that keeps up takes at the end of each turn. At
// the line rate 512 bytes are 44 ms of the line, far more than arrives within one turn, so a
// turn reads all the driver holds but for a backlog.
inline constexpr std::size_t DEVICE_BYTES_PER_TURN = 512;

// The datagrams one turn receives and handles: 64 set frames are 256 bytes of the line, some 22
// ms of it, well within the device line's queue and age bounds; a controller sending faster
// than any line takes is served 64 at a time, with the device and the console between.
inline constexpr std::size_t DATAGRAMS_PER_TURN = 64;

// The device bytes one turn routes while the controller is behind too (its datagrams waited at the
// socket beyond the last turn's batch): as much of the line as that batch of set frames fills
// towards the device, 22 ms of it. Where each datagram costs far more than its byte (under wine
// each alert's send and each receive is a round trip to its server, some 100 us), a load that
// neither link can carry whole (a device that sends alerts at the line's rate beside a controller
// that fills the line with sets) is then shared by the two links alike, a turn at a time, where
// the whole bound gave the device twice the controller's share and the sets waited behind 512
// sends each turn. A device behind alone still has its whole bound, and so does the device
// backlog a read waits behind (ReadHold, link.h): the read's wait is bounded in device bytes.
inline constexpr std::size_t DEVICE_BYTES_BESIDE_BACKLOG = DATAGRAMS_PER_TURN * DEVICE_FRAME_MAX;
static_assert(DEVICE_BYTES_BESIDE_BACKLOG <= DEVICE_BYTES_PER_TURN, "a share of the turn's bound");

// The datagrams one turn sends to the controller: at most one for each device byte it routes.
inline constexpr std::size_t SENDS_PER_TURN = DEVICE_BYTES_PER_TURN;

// A wait with no bound: it ends only when an input is ready or the wait is interrupted.
inline constexpr long NO_BOUND = -1;

// Where a platform cannot see everything end its wait (on Win32, see input_wait_win32.cpp), the
// wait ends after this anyway.
inline constexpr long BACKSTOP_BOUND_MS = 1000;

// How long a controller's read waits for the device's answer, from when its frame is handed to
// the line: as long as that frame may wait for the line (HELD_FRAME_MAX_AGE_MS), and as long as a
// controller waits for its reply before it gives up. A read that has waited longer is ended
// (device_link_expire_reads): the device bytes after it are routed as if it had not been, so
// that an answer that comes late, or a stray byte long after, is not taken for the reply to a
// read its controller has given up on, and an answer to a read typed at the console is printed.
inline constexpr std::uint64_t READ_ANSWER_BOUND_MS = 1000;

// While the device's port fails its reads (a port that fails once mostly fails again at once,
// and a hung-up line is always "ready"), it is left out of the wait and read again after this.
inline constexpr long FAILING_DEVICE_BOUND_MS = 10;
