// The hardware id's parts, on no platform's calls: the Windows listing reads them, and the unit
// tests take them on Linux too.

#include <cstring>

#include "channels/serial_ports.h"

namespace {

constexpr std::size_t ID_DIGITS = 4;

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_hex(char c)
{
    const char l = lower(c);
    return (l >= '0' && l <= '9') || (l >= 'a' && l <= 'f');
}

// Where `key` ("VID_") begins in `text`, either case, or null.
const char* find_key(const char* text, const char* key)
{
    const std::size_t length = std::strlen(key);
    for (const char* at = text; *at != '\0'; ++at) {
        std::size_t i = 0;
        while (i < length && at[i] != '\0' && lower(at[i]) == lower(key[i])) {
            ++i;
        }
        if (i == length) {
            return at;
        }
    }
    return nullptr;
}

// The four hex digits after `key`, lower-cased into `out`; the text after them, or null.
const char* take_digits(const char* text, const char* key, char* out)
{
    const char* at = find_key(text, key);
    if (at == nullptr) {
        return nullptr;
    }
    at += std::strlen(key);
    for (std::size_t i = 0; i < ID_DIGITS; ++i) {
        if (!is_hex(at[i])) {
            return nullptr;
        }
        out[i] = lower(at[i]);
    }
    // A fifth digit: not the four-digit number of a USB id.
    return is_hex(at[ID_DIGITS]) ? nullptr : at + ID_DIGITS;
}

// Copies [begin, end) into `out` of `size` bytes, cut to fit.
void copy_part(const char* begin, const char* end, char* out, std::size_t size)
{
    std::size_t length = static_cast<std::size_t>(end - begin);
    if (length > size - 1) {
        length = size - 1;
    }
    std::memcpy(out, begin, length);
    out[length] = '\0';
}

}  // namespace

bool parse_hardware_id(const char* text, HardwareId& id)
{
    id = HardwareId{};
    char vendor[ID_DIGITS] = {};
    char product[ID_DIGITS] = {};
    const char* after_vendor = take_digits(text, "VID_", vendor);
    if (after_vendor == nullptr) {
        return false;
    }
    const char* rest = take_digits(after_vendor, "PID_", product);
    if (rest == nullptr) {
        return false;
    }
    std::memcpy(id.usb_id, vendor, ID_DIGITS);
    id.usb_id[ID_DIGITS] = ':';
    std::memcpy(id.usb_id + ID_DIGITS + 1, product, ID_DIGITS);
    id.usb_id[2 * ID_DIGITS + 1] = '\0';

    const char* serial = nullptr;
    if (*rest == '+') {
        // FTDI's bus joins the serial number to the ids with '+' (and a letter for each port of
        // the chip, part of the number as the driver gives it).
        serial = rest + 1;
    } else {
        // The instance part, after the next '\'; one that holds '&' is Windows' own making.
        const char* backslash = std::strchr(rest, '\\');
        if (backslash == nullptr) {
            return true;
        }
        serial = backslash + 1;
    }
    const char* end = std::strchr(serial, '\\');
    if (end == nullptr) {
        end = serial + std::strlen(serial);
    }
    if (end == serial || std::memchr(serial, '&', static_cast<std::size_t>(end - serial)) != nullptr) {
        return true;
    }
    copy_part(serial, end, id.serial, sizeof id.serial);
    return true;
}
