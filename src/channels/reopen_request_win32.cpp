// Reopen requests on Win32: none (there is no signal to ask with); see reopen_request.h.

#include "channels/reopen_request.h"

void reopen_request_catch() {}

bool reopen_request_take()
{
    return false;
}
