#pragma once

// A ring of bytes of fixed size between the loop, which puts bytes in and never waits, and a
// writer that takes them out as fast as its reader takes them: the console's output and every
// record file's reader. When the reader falls so far behind that what is put does not fit, it is
// dropped whole and counted; nothing more is taken until the count has been told of (in a notice
// the owner puts in once enough room is free again), so that what the reader gets is in order,
// never a piece of what was put, and the notice stands where the loss was.
//
// No locking here: an owner that writes from a thread of its own guards every call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

template <std::size_t CAPACITY>
struct ByteRing {
    char bytes[CAPACITY] = {};
    std::size_t start = 0;      // where the oldest byte not yet written lies
    std::size_t used = 0;       // bytes not yet written
    std::uint64_t dropped = 0;  // bytes dropped since the last notice (0: none)
    std::uint64_t told = 0;     // bytes the notices have told of so far
};

// The oldest bytes waiting that lie together: all of them, or those up to the ring's end.
struct ByteRun {
    const char* bytes = nullptr;
    std::size_t length = 0;
};

// Whether `room` more bytes may go in now: they fit, and nothing dropped is still to be told of.
// When not, `counted` bytes (what the caller was handed) are counted as dropped.
template <std::size_t CAPACITY>
[[nodiscard]] bool byte_ring_admit(ByteRing<CAPACITY>& ring, std::size_t room, std::size_t counted)
{
    if (ring.dropped != 0 || room > CAPACITY - ring.used) {
        ring.dropped += counted;
        return false;
    }
    return true;
}

// Copies `length` bytes, which fit, in behind the bytes that wait, across the ring's end if need be.
template <std::size_t CAPACITY>
void byte_ring_append(ByteRing<CAPACITY>& ring, const char* bytes, std::size_t length)
{
    const std::size_t end = (ring.start + ring.used) % CAPACITY;
    const std::size_t first = std::min(length, CAPACITY - end);
    std::memcpy(ring.bytes + end, bytes, first);
    std::memcpy(ring.bytes, bytes + first, length - first);
    ring.used += length;
}

template <std::size_t CAPACITY>
[[nodiscard]] ByteRun byte_ring_next(const ByteRing<CAPACITY>& ring)
{
    return ByteRun{ring.bytes + ring.start, std::min(ring.used, CAPACITY - ring.start)};
}

// The oldest `count` bytes are written (at most all that wait, across the ring's end): their room
// is free again.
template <std::size_t CAPACITY>
void byte_ring_consume(ByteRing<CAPACITY>& ring, std::size_t count)
{
    count = std::min(count, ring.used);
    ring.used -= count;
    ring.start = ring.used == 0 ? 0 : (ring.start + count) % CAPACITY;
}

// Copies the oldest bytes waiting, at most `capacity` of them, across the ring's end, into `out`;
// returns how many. They stay in the ring.
template <std::size_t CAPACITY>
std::size_t byte_ring_copy(const ByteRing<CAPACITY>& ring, char* out, std::size_t capacity)
{
    const std::size_t length = std::min(ring.used, capacity);
    const std::size_t first = std::min(length, CAPACITY - ring.start);
    std::memcpy(out, ring.bytes + ring.start, first);
    std::memcpy(out + first, ring.bytes, length - first);
    return length;
}

// The count of dropped bytes a notice is now due for: 0 while nothing was dropped, or while more
// than `resume_level` bytes still wait.
template <std::size_t CAPACITY>
[[nodiscard]] std::uint64_t byte_ring_notice_due(const ByteRing<CAPACITY>& ring, std::size_t resume_level)
{
    return ring.used <= resume_level ? ring.dropped : 0;
}

// The notice of what was dropped is in: bytes are taken again from now on.
template <std::size_t CAPACITY>
void byte_ring_told(ByteRing<CAPACITY>& ring)
{
    ring.told += ring.dropped;
    ring.dropped = 0;
}
