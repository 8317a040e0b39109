-- The dissector's arithmetic (contrib/wireshark/combridge.lua) under a plain Lua interpreter: the
-- XOR it makes of +, * and %, its CRC-8 table, and the checksums it finds for datagrams whose
-- checksums the bridge computed. Wireshark builds use Lua 5.1 to 5.4, and an interpreter of each
-- version must give the same numbers, as integers where the version tells integers apart.
--
--   lua5.4 tests/wireshark/dissector_arithmetic.lua contrib/wireshark/combridge.lua

local path = arg[1]
if path == nil then
    io.stderr:write("usage: dissector_arithmetic.lua COMBRIDGE_LUA\n")
    os.exit(2)
end
local arithmetic = dofile(path)

local checks, failures = 0, 0

-- Lua 5.3 and later keep integers and floats apart; 13.0 equals 13, but Wireshark's fields and
-- string.format("%x") want the integer.
local function is_integer(value)
    return math.type == nil or math.type(value) == "integer"
end

local function check(what, got, expected)
    checks = checks + 1
    if got ~= expected or not is_integer(got) then
        failures = failures + 1
        print(string.format("%s: got %s, expected 0x%02x", what, tostring(got), expected))
    end
end

-- The interpreter's own XOR, where it has one: the operator of Lua 5.3 and later (loaded from a
-- string, which an older Lua could not parse), bit32 of Lua 5.2.
local native_xor
if math.type ~= nil then
    native_xor = load("return function(a, b) return a ~ b end")()
elseif bit32 ~= nil then
    native_xor = bit32.bxor
end

-- Every pair of bytes, against the interpreter's XOR, and everywhere against what a XOR is: its
-- own inverse, 0 with itself, a with 0, the complement with 0xff.
local xor = arithmetic.byte_xor
local xor_failures = 0
for a = 0, 255 do
    for b = 0, 255 do
        local x = xor(a, b)
        local wrong = not is_integer(x) or x < 0 or x > 255 or xor(x, b) ~= a or x ~= xor(b, a)
            or (native_xor ~= nil and x ~= native_xor(a, b))
        if wrong then
            xor_failures = xor_failures + 1
            if xor_failures <= 5 then
                print(string.format("byte_xor(0x%02x, 0x%02x) = %s", a, b, tostring(x)))
            end
        end
    end
    check(string.format("byte_xor(0x%02x, itself)", a), xor(a, a), 0)
    check(string.format("byte_xor(0x%02x, 0)", a), xor(a, 0), a)
    check(string.format("byte_xor(0x%02x, 0xff)", a), xor(a, 0xff), 255 - a)
end
checks = checks + 1
if xor_failures > 0 then
    failures = failures + 1
    print(string.format("byte_xor wrong for %d of the 65536 pairs%s", xor_failures,
        native_xor ~= nil and "" or " (no XOR of this Lua's own to hold it to)"))
end

-- CRC-8/SMBUS through the table, against its published values.
local function table_crc(text)
    local crc = 0
    for i = 1, #text do
        crc = arithmetic.crc_table[xor(crc, string.byte(text, i))]
    end
    return crc
end
check("CRC-8/SMBUS of \"123456789\"", table_crc("123456789"), 0xf4)
check("CRC-8/SMBUS of 01", table_crc("\1"), 0x07)
check("CRC-8/SMBUS of 02", table_crc("\2"), 0x0e)
check("CRC-8/SMBUS of ff", table_crc("\255"), 0xf3)

-- Datagrams as the bridge checks them: over bytes 1 to 1023 of its buffer, zeros past the
-- datagram, and a longer one captured in its first 1024 bytes. Each expected checksum is the one
-- the bridge computes (the end-to-end capture's datagrams, and the bridge's checksum of a
-- datagram that fills the buffer).
local function repeated(byte, count)
    local bytes = {}
    for i = 1, count do
        bytes[i] = byte
    end
    return bytes
end
local every_byte = {}
for i = 1, 1024 do
    every_byte[i] = (i - 1) % 256
end
local DATAGRAMS = {
    { "set L A 100, padded with zeros", { 0x0d, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00 }, nil, 0x0d },
    { "read L A, padded with ee", { 0x7f, 0x01, 0x00, 0x00, 0xee }, nil, 0x7f },
    { "read L A under a wrong checksum", { 0xa5, 0x01 }, nil, 0xdf },
    { "set H L 100", { 0xe0, 0x00, 0x02, 0x0b, 0x64 }, nil, 0xe0 },
    { "a reply of 7", { 0x13, 0x07 }, nil, 0x13 },
    { "an alert", { 0xb9, 0x02 }, nil, 0xb9 },
    { "a checksum byte alone", { 0x00 }, nil, 0x00 },
    { "empty", {}, nil, 0x00 },
    { "1024 bytes ff", repeated(0xff, 1024), nil, 0x0c },
    { "1100 bytes ff, 1024 captured", repeated(0xff, 1024), 1100, 0x0c },
    { "1024 bytes counting up", every_byte, nil, 0x12 },
}
for _, case in ipairs(DATAGRAMS) do
    local name, bytes, length, expected = case[1], case[2], case[3], case[4]
    local got = arithmetic.datagram_checksum(length or #bytes, function(i)
        return bytes[i + 1]
    end)
    check("datagram_checksum of " .. name, got, expected)
end

print(string.format("%s: %d passed, %d failed", _VERSION, checks - failures, failures))
os.exit(failures == 0 and 0 or 1)
