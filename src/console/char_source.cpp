#include "console/char_source.h"

void source_fill(CharSource& source)
{
    if (source.next != source.end || source.closed) {
        return;
    }
    const std::size_t count = source.read(source.context, source.buffer, CHAR_SOURCE_CAPACITY);
    source.next = 0;
    source.end = count > CHAR_SOURCE_CAPACITY ? 0 : count;
    if (count == 0) {
        source.closed = true;
    }
}

int source_take(CharSource& source)
{
    if (source.next == source.end) {
        return source.closed ? CHAR_END : CHAR_NONE;
    }
    return source.buffer[source.next++];
}

int source_get(CharSource& source)
{
    for (;;) {
        source_fill(source);
        const int c = source_take(source);
        if (c != CHAR_NONE) {
            return c;
        }
    }
}

void source_unget(CharSource& source, int c)
{
    if (c >= 0 && source.next > 0) {
        --source.next;
    }
}

bool source_buffered(const CharSource& source)
{
    return source.next != source.end;
}
