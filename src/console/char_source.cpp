#include "console/char_source.h"

int source_get(CharSource& source)
{
    if (source.next == source.end) {
        if (source.closed) {
            return CHAR_END;
        }
        const std::size_t count = source.read(source.context, source.buffer, CHAR_SOURCE_CAPACITY);
        if (count == 0) {
            source.closed = true;
            return CHAR_END;
        }
        source.next = 0;
        source.end = count;
    }
    return source.buffer[source.next++];
}

void source_unget(CharSource& source, int c)
{
    if (c != CHAR_END && source.next > 0) {
        --source.next;
    }
}

bool source_buffered(const CharSource& source)
{
    return source.next != source.end;
}
