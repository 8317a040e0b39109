#pragma once

// Every text the bridge prints and every code it ends with. The texts are kept letter for letter,
// misspellings included ("binded", "Recieved", "recieved"), and so are their spaces and line
// ends: controllers and scripts match them. A text with a format takes the arguments named
// beside it.

// --- Exit codes. ---

// --help, --version and --list.
inline constexpr int EXIT_DONE = 0;
// The set-up failures and a failed receive.
inline constexpr int EXIT_BIND_OR_OPEN = 1;
inline constexpr int EXIT_GET_STATE = 2;
inline constexpr int EXIT_SET_STATE = 3;
inline constexpr int EXIT_SOCKET = 1;
// A command line the program does not take: nothing has been opened or bound. Its own code, so
// that a supervisor tells it apart from the start-up failures above.
inline constexpr int EXIT_USAGE = 4;
// The trace file or the capture file asked for cannot be opened (or its start not written):
// nothing has been opened or bound.
inline constexpr int EXIT_TRACE = 5;

// --- The command line, on standard output for --help and --version, else on standard error. ---
//
// Where standard error is the journal's stream, each line said there has its priority: all of
// them tell of failures that end the program (`<3>`), the usage line and the candidates of a
// device's identity with the failure they belong to. A port's name, an identity and
// whatever else a device or the system says is printed escaped (record/text_writer.h).

inline constexpr char TEXT_USAGE[] =
    "usage: combridge [--rtscts] [--wait] [--listen-port N] [--reply-port N] [--trace FILE] [--capture FILE] "
    "[--live PATH] [--list] [-h|--help] [-V|--version] [PORT]\n";
// The default port, the default listen port, the default reply port, and what the help line adds
// where the command line takes "/?" too (TEXT_HELP_SLASH, else "").
inline constexpr char TEXT_HELP_BODY[] =
    "\nConnects the device on the serial line PORT (default: %s) with a controller on UDP\n"
    "127.0.0.1 and the operator at this console. PORT may also be the device's USB identity,\n"
    "usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL (combridge --list shows them).\n\n"
    "  --rtscts         hardware flow control (RTS/CTS) on the line, for a device that needs it\n"
    "  --wait           if PORT is not there at start-up, wait for it instead of ending\n"
    "  --listen-port N  receive the controller's datagrams on 127.0.0.1:N (default %u)\n"
    "  --reply-port N   send device bytes for the controller to 127.0.0.1:N (default %u)\n"
    "  --trace FILE     record every frame, datagram and device byte, with its time and\n"
    "                   what became of it, in FILE (- for standard error)\n"
    "  --capture FILE   write both links to FILE as they pass, in pcapng for Wireshark\n"
    "  --live PATH      offer both links as they pass, in pcapng, to readers of the local\n"
    "                   socket PATH (Wireshark through combridge-extcap)\n"
    "  --list           print the serial ports, one a line, and PORT if named, and end\n"
    "  -h, --help       print this text and end%s\n"
    "  -V, --version    print the version and end\n"
    "\nAn option that takes a value takes it after a space or '=' (--trace=FILE), and is given once.\n"
    "A command line the bridge does not take ends it with exit code 4.\n";
inline constexpr char TEXT_HELP_SLASH[] = " (or /?)";
inline constexpr char TEXT_VERSION[] = "combridge %s\n";  // the version
inline constexpr char TEXT_UNKNOWN_OPTION[] = "combridge: unknown option '%s'\n";        // the option
inline constexpr char TEXT_SECOND_NAME[] = "combridge: one port only, '%s' is a second\n";  // the second name
inline constexpr char TEXT_MISSING_VALUE[] = "combridge: %s needs a value\n";              // the option
inline constexpr char TEXT_REPEATED[] = "combridge: %s is given more than once\n";        // the option
// The option, the value.
inline constexpr char TEXT_BAD_PORT_VALUE[] = "combridge: %s takes a UDP port from 1 to 65535, not '%s'\n";
// PORT begins as a device's identity does, but is none: the text.
inline constexpr char TEXT_BAD_IDENTITY[] =
    "combridge: '%s' is no USB identity: usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL, in hex\n";
inline constexpr char TEXT_SAME_PORTS[] = "combridge: the listen port and the reply port must differ\n";
inline constexpr char TEXT_SAME_FILE[] = "combridge: the trace and the capture must go to different files\n";
inline constexpr char TEXT_CAPTURE_TO_CONSOLE[] =
    "combridge: the capture cannot go to standard output, where the console's text goes\n";
// The file, the reason, the error number.
inline constexpr char TEXT_TRACE_OPEN_FAILED[] = "combridge: cannot write the trace file '%s': %s (error %d)\n";
inline constexpr char TEXT_CAPTURE_OPEN_FAILED[] = "combridge: cannot write the capture file '%s': %s (error %d)\n";
// The socket's name, the reason, the error number.
inline constexpr char TEXT_LIVE_OPEN_FAILED[] = "combridge: cannot offer the live view at '%s': %s (error %d)\n";

// --- --list, on standard output: a line per port, its fields in a fixed order (app/port_list.h). ---

inline constexpr char TEXT_PORT_FIELD_SEPARATOR[] = "\t";
inline constexpr char TEXT_PORT_UNKNOWN[] = "-";
inline constexpr char TEXT_PORT_LINE_END[] = "\n";
// On standard error, after the list: the PORT named is not there.
inline constexpr char TEXT_NO_SUCH_PORT[] = "combridge: no port at '%s'\n";  // the name

// --- Start-up. ---

inline constexpr char TEXT_BINDING_ERROR[] = "Binding error!\n";
inline constexpr char TEXT_BOUND[] = "UDP socket binded\n";
inline constexpr char TEXT_WAITING_FOR_PORT[] = "Waiting for serial port %s\n";  // the port
// Why, on a line of its own after the wait's: at start-up with --wait, and once after a loss
// when the port cannot be had again (and again if that reason changes). The error number where
// there is one.
inline constexpr char TEXT_WHY_NO_SUCH_PORT[] = "The port is not there (error %d).\n";
inline constexpr char TEXT_WHY_HELD[] = "Another program holds the port (error %d).\n";
inline constexpr char TEXT_WHY_DENIED[] = "This user may not open the port (error %d).\n";
inline constexpr char TEXT_WHY_OTHER[] = "The port cannot be opened (error %d).\n";
inline constexpr char TEXT_WHY_NO_SUCH_DEVICE[] = "No serial port is that device.\n";
inline constexpr char TEXT_WHY_SEVERAL_DEVICES[] = "More than one serial port is that device: none is taken.\n";
// Another device at a port's name, left alone: the name, the identity found, the one expected.
inline constexpr char TEXT_NOT_THE_DEVICE[] = "Serial port %s is another device now (%s, not %s): not taken\n";
// After the two lines of a port opened again whose line has no identity to check: the name.
inline constexpr char TEXT_TAKEN_UNCHECKED[] =
    "Serial port %s has no USB identity to tell it from another line at that name: taken as it is\n";
// What a line with no USB identity is said to be, in the two texts above.
inline constexpr char TEXT_NO_IDENTITY[] = "no USB identity";
// PORT named a device by its identity at start-up, and not one serial port is it: on standard
// error, the identity, then the ports that are candidates (each TEXT_CANDIDATE, or TEXT_NO_CANDIDATE).
inline constexpr char TEXT_NO_SUCH_DEVICE[] = "combridge: no serial port is the USB device %s; the USB serial ports here:\n";
// The count, the identity.
inline constexpr char TEXT_SEVERAL_DEVICES[] = "combridge: %lu serial ports are the USB device %s; name one by its "
                                               "serial number, or by its port's name or link:\n";
inline constexpr char TEXT_CANDIDATE[] = "  %s\t%s\n";  // the port's name, its identity
inline constexpr char TEXT_NO_CANDIDATE[] = "  (none)\n";
// The baud rate, byte size, parity and stop bits in the Win32 codes, then the port's name
// between the next two texts.
inline constexpr char TEXT_PORT_SETTINGS[] = "\nBaudRate = %u, ByteSize = %u, Parity = %u, StopBits = %u\n";
inline constexpr char TEXT_PORT_SET_BEFORE_NAME[] = "Serial port ";
inline constexpr char TEXT_PORT_SET_AFTER_NAME[] = " successfully reconfigured.\n\n";
// The error number of each.
inline constexpr char TEXT_OPEN_FAILED[] = "CreateFile failed with error %d.\n";
inline constexpr char TEXT_GET_STATE_FAILED[] = "GetCommState failed with error %d.\n";
inline constexpr char TEXT_SET_STATE_FAILED[] = "SetCommState failed with error %d.\n";
inline constexpr char TEXT_TIMEOUTS_FAILED[] = "SetCommTimeouts failed with error %d.\n";

// --- The console's H command, with no line break at its end. ---

inline constexpr char TEXT_HELP_MENU[] = "\n\n-------------------------------------------------------\n"
                                         "Help menu\n\n"
                                         "H - Help menu\n"
                                         "S - Set parameter\n"
                                         "R - Read parameter\n\n"
                                         "-------------------------------------------------------";

// --- Running. ---
//
// Where standard output is the journal's stream, each line has its priority there (`<3>` an
// error, `<4>` a warning, `<6>` the rest): the program's own failures and a link that fails are
// errors (main.cpp; notice_priority in notices.cpp for the core's notices), drops and refusals
// the bridge serves on after are warnings, the device's traffic and the rest are neither.

inline constexpr char TEXT_ALERT[] = "Alert!!!\n";
// A device byte no read waits for: the byte in decimal, with no line break.
inline constexpr char TEXT_DEVICE_BYTE[] = "                     %u                      ";
inline constexpr char TEXT_TOO_LONG[] = "Dropped a datagram of more than %zu bytes\n";  // the buffer's size
// The sender's four bytes, highest first.
inline constexpr char TEXT_NOT_LOOPBACK[] = "Dropped a datagram from %u.%u.%u.%u, not a loopback address\n";
// The checksum calculated, the one received.
inline constexpr char TEXT_WRONG_CHECKSUM[] = "Recieved wrong CRC, calculated: %x, recieved: %x\n";
inline constexpr char TEXT_NO_OPERATION[] = "Dropped a datagram with no operation byte\n";
inline constexpr char TEXT_HELD_BACK_DROPPED[] = "Dropped %lu frames for the device: its line held them back\n";
inline constexpr char TEXT_AWAY_DROPPING[] = "Dropping frames for the device until its port is back\n";
inline constexpr char TEXT_AWAY_DROPPED[] = "Dropped %lu frames for the device while its port was away\n";
// The controller's datagrams the bridge did not forward because they came too late, or that the
// system dropped at the bridge's socket while the bridge did not take them.
inline constexpr char TEXT_DATAGRAMS_TOO_OLD[] = "Dropped %lu datagrams from the controller: they waited more than %llu ms\n";
inline constexpr char TEXT_DATAGRAMS_LOST[] = "Dropped %lu datagrams from the controller: the bridge did not take them in time\n";
// The same where the system counts only what it dropped at all its sockets together (Windows):
// the rise of that count while the bridge's socket was full.
inline constexpr char TEXT_DATAGRAMS_LOST_SYSTEM[] =
    "The system dropped %lu datagrams while the bridge did not take the controller's in time (its count for every program)\n";
// The error number; this one line ends in "\r\n". Said for a read that failed, the first of a
// run of them, and once for a port that a read found gone.
// A run of failed reads taken as the port lost: how many, the last one's error.
inline constexpr char TEXT_PORT_FAILING[] =
    "The port failed %lu reads in a row, the last with error code %d: taken as lost; it is looked for and opened again\n";
inline constexpr char TEXT_READ_FAILED[] = "\nReadFile() failed. Error code = %d\r\n";
// Once for a port that a write found gone, in the read's form: the error number.
inline constexpr char TEXT_WRITE_LOST[] = "\nWriteFile() failed. Error code = %d\r\n";
// Reads that went on failing, at most every 10 s: how many since the last line, the last one's
// error number.
inline constexpr char TEXT_READ_FAILED_AGAIN[] = "ReadFile() failed %lu more times, last error code = %d\n";
// The line's receive errors, at most every 10 s while they go on: the start, then each kind that
// occurred with its count, separated by ", ", then the end.
inline constexpr char TEXT_LINE_ERRORS_START[] = "Line errors: ";
inline constexpr char TEXT_LINE_ERRORS_SEPARATOR[] = ", ";
inline constexpr char TEXT_LINE_ERRORS_END[] = "\n";
inline constexpr char TEXT_LINE_ERROR_OVERRUN[] = "%lu overrun";
inline constexpr char TEXT_LINE_ERROR_QUEUE_OVERRUN[] = "%lu receive queue overrun";
inline constexpr char TEXT_LINE_ERROR_FRAMING[] = "%lu framing";
inline constexpr char TEXT_LINE_ERROR_PARITY[] = "%lu parity";
inline constexpr char TEXT_LINE_ERROR_BREAK[] = "%lu break";
inline constexpr char TEXT_SOCKET_ERROR[] = "Socket ERROR: %d\n";  // the error number
// The error number, its reason.
inline constexpr char TEXT_TRACE_WRITE_FAILED[] = "Trace write failed with error %d (%s); tracing stopped.\n";
inline constexpr char TEXT_CAPTURE_WRITE_FAILED[] = "Capture write failed with error %d (%s); capturing stopped.\n";
inline constexpr char TEXT_CAPTURE_REOPEN_FAILED[] =
    "Capture file '%s' could not be opened again: %s (error %d); capturing stopped.\n";
inline constexpr char TEXT_TRACE_REOPEN_FAILED[] = "Trace file '%s' could not be opened again: %s (error %d); tracing stopped.\n";
// A record stopped by a failure is written again (the file).
inline constexpr char TEXT_TRACE_RESUMED[] = "Trace file '%s' is written again; tracing resumed.\n";
inline constexpr char TEXT_CAPTURE_RESUMED[] = "Capture file '%s' is written again; capturing resumed.\n";
// A record's name, opened anew (the look once a second, SIGUSR1), or tried again while the record
// is stopped, is a symbolic link of another user's in a sticky folder anyone may write (the file).
inline constexpr char TEXT_TRACE_NOT_FOLLOWED[] =
    "Trace file '%s' is now a link this user does not own in a folder others may write: not followed; "
    "tracing goes on in the file it had.\n";
inline constexpr char TEXT_CAPTURE_NOT_FOLLOWED[] =
    "Capture file '%s' is now a link this user does not own in a folder others may write: not followed; "
    "capturing goes on in the file it had.\n";
inline constexpr char TEXT_TRACE_RESUME_NOT_FOLLOWED[] =
    "Trace file '%s' is now a link this user does not own in a folder others may write: not followed; "
    "tracing stays stopped.\n";
inline constexpr char TEXT_CAPTURE_RESUME_NOT_FOLLOWED[] =
    "Capture file '%s' is now a link this user does not own in a folder others may write: not followed; "
    "capturing stays stopped.\n";
// A reader of the live view joined (its process, 0 when the system does not say; the readers
// now, the most at once), or was refused as that many watch already (its process, the most).
inline constexpr char TEXT_LIVE_JOINED[] = "Live view: process %ld is watching (%lu of %lu readers).\n";
inline constexpr char TEXT_LIVE_REFUSED[] = "Live view: process %ld refused: %lu readers are watching already.\n";
// The end's last words, on standard error when it takes them at once: a record's reader or the
// console did not take the rest in time, and it was left.
inline constexpr char TEXT_TRACE_LEFT_AT_END[] =
    "combridge: the trace's reader did not take its last lines in time; they are lost\n";
inline constexpr char TEXT_CAPTURE_LEFT_AT_END[] =
    "combridge: the capture's reader did not take its last blocks in time; they are lost\n";
inline constexpr char TEXT_CONSOLE_LEFT_AT_END[] =
    "combridge: the console did not take the last of the output in time; it is lost\n";
// In the place of console output dropped while the console did not keep up (the byte count).
inline constexpr char TEXT_CONSOLE_DROPPED[] = "Console output stalled: %llu bytes dropped\n";
