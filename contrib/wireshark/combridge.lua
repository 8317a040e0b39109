-- Wireshark dissector for combridge: the controller's datagrams on UDP 127.0.0.1 and the frames
-- on the device's serial line, as `combridge --capture FILE` writes them.
--
--   controller -> bridge  UDP to the listen port (8888): checksum, operation, target, parameter,
--                         value, then anything, at most 1024 bytes
--   bridge -> controller  UDP to the reply port (5555): checksum, device byte (a reply or an alert)
--   the device line       link type USER0 (147): a direction byte, then the bytes
--                           0 to the device (a frame from a controller datagram)
--                           1 from the device (one byte)
--                           2 typed by the operator (a frame from a console command)
--                           3 not sent: a frame the line dropped whole
--                           4 a line event, in words (the port lost or back, line errors)
--
-- The checksum is CRC-8/SMBUS (polynomial 0x07, no reflection, start and final XOR 0) over the
-- 1023 bytes after the checksum byte: the datagram's own, then zeros.
--
-- Install: copy to Wireshark's Lua plugin folder (Help > About > Folders, "Personal Lua
-- Plugins"), or run `tshark -X lua_script:combridge.lua`. A bridge started with --listen-port or
-- --reply-port: Edit > Preferences > Protocols > combridge.

local BUFFER_SIZE = 1024
local CRC_SPAN = BUFFER_SIZE - 1

-- The arithmetic is plain, on whole numbers below 256: Lua 5.1 and 5.2 have no bitwise
-- operators, Lua 5.4 (Wireshark 4.4 and later, the Windows installers among them) has no bit32,
-- and +, *, % and math.floor give the same integers on all of them.

-- The XOR of two bytes, a half at a time from a table of the 16 by 16 halves.
local HALF_XOR = {}
for a = 0, 15 do
    HALF_XOR[a] = {}
    for b = 0, 15 do
        local x, place, ra, rb = 0, 1, a, b
        for _ = 1, 4 do
            if ra % 2 ~= rb % 2 then
                x = x + place
            end
            ra, rb, place = math.floor(ra / 2), math.floor(rb / 2), place * 2
        end
        HALF_XOR[a][b] = x
    end
end

local function byte_xor(a, b)
    return HALF_XOR[math.floor(a / 16)][math.floor(b / 16)] * 16 + HALF_XOR[a % 16][b % 16]
end

-- CRC-8/SMBUS, a byte at a time from a table: a byte's top bit shifted out XORs in the polynomial.
local CRC_TABLE = {}
for byte = 0, 255 do
    local crc = byte
    for _ = 1, 8 do
        if crc >= 0x80 then
            crc = byte_xor(crc * 2 - 0x100, 0x07)
        else
            crc = crc * 2
        end
    end
    CRC_TABLE[byte] = crc
end

-- The checksum of a datagram of which `count` bytes were captured, `byte_at(i)` the byte at
-- offset i: over bytes 1 to 1023, zeros where the datagram does not reach.
local function datagram_checksum(count, byte_at)
    local crc = 0
    local reaches = math.min(count, BUFFER_SIZE)
    for i = 1, reaches - 1 do
        crc = CRC_TABLE[byte_xor(crc, byte_at(i))]
    end
    local from = reaches > 0 and reaches or 1
    for _ = from, CRC_SPAN do
        crc = CRC_TABLE[crc]
    end
    return crc
end

-- Outside Wireshark (a plain Lua interpreter, tests/wireshark) the file gives its arithmetic and
-- goes no further, so that each Lua version can be held to the same numbers.
if Proto == nil then
    return { byte_xor = byte_xor, crc_table = CRC_TABLE, datagram_checksum = datagram_checksum }
end

local combridge = Proto("combridge", "combridge")
-- Only a name for the device line's link type: its tree is combridge's, with the same fields.
local combridge_line = Proto("combridge_line", "combridge device line")

local OPERATIONS = { [0] = "set", [1] = "read", [2] = "A" }
-- As the console's help names them.
local OPERATION_NAMES = { [0] = "Set parameter", [1] = "Read parameter", [2] = "A" }
local OPERATION_LETTERS = { [0] = "S", [1] = "R", [2] = "A" }
local FRAME_LENGTHS = { [0] = 4, [1] = 3, [2] = 1 }
local TARGETS = { [0] = "L", [1] = "R", [2] = "H" }
local PARAMETERS = {}
for code = 0, 11 do
    PARAMETERS[code] = string.char(string.byte("A") + code)
end
local DIRECTIONS = {
    [0] = "to the device",
    [1] = "from the device",
    [2] = "typed by the operator",
    [3] = "not sent",
    [4] = "line event",
}
-- Who sent each kind of packet on the device line, and to whom, for the Source and Destination
-- columns.
local LINE_ENDS = {
    [0] = { "bridge", "device" },
    [1] = { "device", "bridge" },
    [2] = { "operator", "device" },
    [3] = { "bridge", "(not sent)" },
    [4] = { "line", "" },
}
local CHECKSUM_STATUS = { [0] = "Bad", [1] = "Good" }
local ALERT_BYTE = 2

local f = {
    kind = ProtoField.string("combridge.kind", "Kind"),
    crc = ProtoField.uint8("combridge.crc", "Checksum", base.HEX),
    crc_expected = ProtoField.uint8("combridge.crc.expected", "Expected checksum", base.HEX),
    crc_status = ProtoField.uint8("combridge.crc.status", "Checksum status", base.DEC, CHECKSUM_STATUS),
    op = ProtoField.uint8("combridge.op", "Operation", base.DEC, OPERATIONS),
    target = ProtoField.uint8("combridge.target", "Target", base.DEC, TARGETS),
    param = ProtoField.uint8("combridge.param", "Parameter", base.DEC, PARAMETERS),
    value = ProtoField.uint8("combridge.value", "Value", base.DEC),
    padding = ProtoField.bytes("combridge.padding", "Padding"),
    padding_zero = ProtoField.bool("combridge.padding.zero", "Padding all zero"),
    byte = ProtoField.uint8("combridge.byte", "Device byte", base.HEX),
    direction = ProtoField.uint8("combridge.direction", "Direction", base.DEC, DIRECTIONS),
    event = ProtoField.string("combridge.event", "Line event"),
    verdict = ProtoField.string("combridge.verdict", "Verdict"),
    note = ProtoField.string("combridge.note", "What the bridge did"),
}
combridge.fields = {
    f.kind, f.crc, f.crc_expected, f.crc_status, f.op, f.target, f.param, f.value, f.padding, f.padding_zero,
    f.byte, f.direction, f.event, f.verdict, f.note,
}

local e = {
    bad_crc = ProtoExpert.new("combridge.crc.bad", "Bad checksum", expert.group.CHECKSUM, expert.severity.WARN),
    too_long = ProtoExpert.new("combridge.too_long", "More than 1024 bytes: the bridge drops it",
        expert.group.PROTOCOL, expert.severity.WARN),
    no_operation = ProtoExpert.new("combridge.no_operation", "No operation byte: the bridge drops it",
        expert.group.PROTOCOL, expert.severity.WARN),
    unknown_operation = ProtoExpert.new("combridge.op.unknown", "Operation starts no frame: the bridge ignores it",
        expert.group.PROTOCOL, expert.severity.WARN),
    short_frame = ProtoExpert.new("combridge.frame.short", "Frame shorter than its operation's",
        expert.group.MALFORMED, expert.severity.WARN),
    reply_length = ProtoExpert.new("combridge.reply.length", "A datagram to the controller is 2 bytes",
        expert.group.PROTOCOL, expert.severity.WARN),
    dropped = ProtoExpert.new("combridge.dropped", "Frame dropped: the line did not send it",
        expert.group.SEQUENCE, expert.severity.WARN),
    port_lost = ProtoExpert.new("combridge.port_lost", "The device's port is gone", expert.group.SEQUENCE,
        expert.severity.WARN),
    line_event = ProtoExpert.new("combridge.line_event", "Line event", expert.group.SEQUENCE, expert.severity.NOTE),
}
combridge.experts = {
    e.bad_crc, e.too_long, e.no_operation, e.unknown_operation, e.short_frame, e.reply_length, e.dropped,
    e.port_lost, e.line_event,
}

combridge.prefs.listen_port = Pref.uint("Listen port", 8888, "The UDP port the bridge receives datagrams on")
combridge.prefs.reply_port = Pref.uint("Reply port", 5555, "The UDP port the bridge sends replies and alerts to")

local comment_field = Field.new("frame.comment")

-- The checksum of the datagram whose captured bytes are `tvb`.
local function tvb_checksum(tvb)
    return datagram_checksum(tvb:len(), function(i)
        return tvb(i, 1):uint()
    end)
end

-- The bridge's verdict on the packet, from its comment: the words before the first colon
-- ("forwarded", "wrong checksum", "reply", "dropped"), and the whole comment.
local function verdict_of()
    local comment = comment_field()
    if comment == nil then
        return nil, nil
    end
    local text = tostring(comment.value)
    return text:match("^([^:]*)"), text
end

local function add_verdict(tree)
    local verdict, note = verdict_of()
    if verdict ~= nil then
        tree:add(f.verdict, verdict):set_generated()
        tree:add(f.note, note):set_generated()
    end
    return verdict, note
end

-- A byte of the frame at `offset`, or, past the captured bytes, the zero the bridge reads there.
local function frame_byte(tvb, tree, field, offset, reaches)
    if offset < reaches then
        local range = tvb(offset, 1)
        tree:add(field, range)
        return range:uint()
    end
    tree:add(field, 0):append_text(" (not in the datagram: read as 0)"):set_generated()
    return 0
end

-- The frame from `offset` on: its operation, target, parameter and value, as far as its
-- operation's length goes. Returns how the console names it ("SLA 100", "RLA", "A"), the
-- frame's length (0 for none) and the operation.
local function add_frame(tvb, tree, offset, reaches)
    local op = tvb(offset, 1):uint()
    local op_item = tree:add(f.op, tvb(offset, 1))
    local length = FRAME_LENGTHS[op]
    if length == nil then
        op_item:add_proto_expert_info(e.unknown_operation, string.format("Operation 0x%02x starts no frame", op))
        return string.format("operation 0x%02x", op), 0, op
    end
    if length == 1 then
        return OPERATION_NAMES[op], length, op
    end
    local named = OPERATION_LETTERS[op]
    if length >= 3 then
        local target = frame_byte(tvb, tree, f.target, offset + 1, reaches)
        local param = frame_byte(tvb, tree, f.param, offset + 2, reaches)
        named = named .. (TARGETS[target] or "?") .. (PARAMETERS[param] or "?")
    end
    if length == 4 then
        local value = frame_byte(tvb, tree, f.value, offset + 3, reaches)
        named = named .. " " .. value
    end
    return OPERATION_NAMES[op] .. " " .. named, length, op
end

local function dissect_command(tvb, pinfo, tree)
    local reported = tvb:reported_length_remaining()
    local captured = tvb:len()
    tree:add(f.kind, "command"):set_generated()
    local info
    if reported > BUFFER_SIZE then
        tree:add_proto_expert_info(e.too_long, string.format("More than 1024 bytes: %d", reported))
        info = string.format("Command of %d bytes: too long", reported)
    end
    if captured == 0 then
        tree:add_proto_expert_info(e.no_operation)
        pinfo.cols.info:set("Command: empty")
        return
    end
    local expected = tvb_checksum(tvb)
    local received = tvb(0, 1):uint()
    local crc_item = tree:add(f.crc, tvb(0, 1))
    tree:add(f.crc_expected, expected):set_generated()
    local good = expected == received
    tree:add(f.crc_status, good and 1 or 0):set_generated()
    if good then
        crc_item:append_text(" [good]")
    else
        crc_item:append_text(string.format(" [bad (expected %02x)]", expected))
        crc_item:add_proto_expert_info(e.bad_crc, string.format("Bad checksum: %02x, expected %02x", received,
            expected))
    end
    if captured < 2 then
        tree:add_proto_expert_info(e.no_operation)
        info = info or "Command: no operation byte"
    else
        local reaches = math.min(captured, BUFFER_SIZE)
        local named, length = add_frame(tvb, tree, 1, reaches)
        local padding_at = 1 + length
        if length > 0 and padding_at < captured then
            local padding = tvb(padding_at)
            local zero = true
            for i = 0, padding:len() - 1 do
                if padding(i, 1):uint() ~= 0 then
                    zero = false
                    break
                end
            end
            local padding_item = tree:add(f.padding, padding)
            padding_item:append_text(string.format(" (%d bytes, %s)", padding:len(), zero and "zero" or "not zero"))
            tree:add(f.padding_zero, zero):set_generated()
        end
        info = info or ("Command: " .. named)
    end
    if not good then
        info = info .. string.format(" [bad checksum (expected %02x)]", expected)
    end
    pinfo.cols.info:set(info)
end

local function dissect_answer(tvb, pinfo, tree)
    local captured = tvb:len()
    if tvb:reported_length_remaining() ~= 2 then
        tree:add_proto_expert_info(e.reply_length, string.format("%d bytes", tvb:reported_length_remaining()))
    end
    if captured == 0 then
        pinfo.cols.info:set("Reply: empty")
        return
    end
    local expected = tvb_checksum(tvb)
    local received = tvb(0, 1):uint()
    local crc_item = tree:add(f.crc, tvb(0, 1))
    tree:add(f.crc_expected, expected):set_generated()
    local good = expected == received
    tree:add(f.crc_status, good and 1 or 0):set_generated()
    if good then
        crc_item:append_text(" [good]")
    else
        crc_item:append_text(string.format(" [bad (expected %02x)]", expected))
        crc_item:add_proto_expert_info(e.bad_crc, string.format("Bad checksum: %02x, expected %02x", received,
            expected))
    end
    if captured < 2 then
        pinfo.cols.info:set("Reply: no device byte")
        return
    end
    local byte = tvb(1, 1):uint()
    local kind = byte == ALERT_BYTE and "alert" or "reply"
    tree:add(f.kind, kind):set_generated()
    tree:add(f.byte, tvb(1, 1))
    if kind == "alert" then
        pinfo.cols.info:set("Alert!!!")
    else
        pinfo.cols.info:set(string.format("Reply: %d (0x%02x)", byte, byte))
    end
    if not good then
        pinfo.cols.info:append(string.format(" [bad checksum (expected %02x)]", expected))
    end
end

-- The dissector of the datagrams to `port`: commands on the listen port, answers on the reply port.
local function port_dissector(port)
    if port == combridge.prefs.listen_port then
        return dissect_command
    elseif port == combridge.prefs.reply_port then
        return dissect_answer
    end
    return nil
end

-- The frame whose datagram was dissected last, so that the search for empty datagrams below
-- never dissects one twice.
local dissected_frame = nil

local function dissect_datagram(dissect, tvb, pinfo, tree)
    dissected_frame = pinfo.number
    pinfo.cols.protocol:set("combridge")
    local subtree = tree:add(combridge, tvb())
    dissect(tvb, pinfo, subtree)
    add_verdict(subtree)
end

function combridge.dissector(tvb, pinfo, tree)
    local dissect = port_dissector(pinfo.dst_port)
    if dissect == nil then
        return 0
    end
    dissect_datagram(dissect, tvb, pinfo, tree)
    return tvb:len()
end

function combridge_line.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol:set("combridge")
    local subtree = tree:add(combridge, tvb(), "combridge device line")
    if tvb:len() == 0 then
        return 0
    end
    local direction = tvb(0, 1):uint()
    subtree:add(f.direction, tvb(0, 1))
    local ends = LINE_ENDS[direction]
    if ends ~= nil then
        pinfo.cols.src:set(ends[1])
        pinfo.cols.dst:set(ends[2])
    end
    local verdict, note = add_verdict(subtree)
    local rest = tvb:len() - 1
    if direction == 4 then
        local words = rest > 0 and tvb(1):string() or ""
        subtree:add(f.kind, "line event"):set_generated()
        local item = subtree:add(f.event, rest > 0 and tvb(1) or tvb(0, 0), words)
        if words:match("^port lost") or words:match("^line errors") then
            item:add_proto_expert_info(e.port_lost, words)
        else
            item:add_proto_expert_info(e.line_event, words)
        end
        pinfo.cols.info:set(words)
        return tvb:len()
    end
    if direction == 1 then
        if rest < 1 then
            return tvb:len()
        end
        local byte = tvb(1, 1):uint()
        local kind = verdict or (byte == ALERT_BYTE and "alert" or "device byte")
        subtree:add(f.kind, kind):set_generated()
        -- Printed bytes that one read brought are one packet: each its own field.
        for i = 1, rest do
            subtree:add(f.byte, tvb(i, 1))
        end
        if kind == "alert" then
            pinfo.cols.info:set("Alert!!!")
        elseif rest > 1 then
            local shown = {}
            for i = 1, math.min(rest, 16) do
                shown[#shown + 1] = string.format("%02x", tvb(i, 1):uint())
            end
            pinfo.cols.info:set(string.format("Device bytes: %d %s (%s%s)", rest, kind, table.concat(shown, " "),
                rest > 16 and " ..." or ""))
        elseif kind == "reply" then
            pinfo.cols.info:set(string.format("Device byte %d (0x%02x): reply", byte, byte))
        else
            pinfo.cols.info:set(string.format("Device byte %d (0x%02x): %s", byte, byte, kind))
        end
        return tvb:len()
    end
    if rest < 1 then
        return tvb:len()
    end
    subtree:add(f.kind, "frame"):set_generated()
    local named, length = add_frame(tvb, subtree, 1, tvb:len())
    if length > 0 and rest < length then
        subtree:add_proto_expert_info(e.short_frame, string.format("%d bytes of %d", rest, length))
    end
    local from = direction == 2 and "typed: " or ""
    if direction == 3 then
        subtree:add_proto_expert_info(e.dropped, note or "Frame dropped")
        pinfo.cols.info:set(named .. " [" .. (note or "dropped") .. "]")
    else
        pinfo.cols.info:set(from .. named)
    end
    return tvb:len()
end

local registered = {}

local function register_ports()
    local udp = DissectorTable.get("udp.port")
    for _, port in ipairs(registered) do
        udp:remove(port, combridge)
    end
    registered = { combridge.prefs.listen_port, combridge.prefs.reply_port }
    for _, port in ipairs(registered) do
        udp:add(port, combridge)
    end
end

function combridge.prefs_changed()
    register_ports()
end

register_ports()
DissectorTable.get("wtap_encap"):add(wtap.USER0, combridge_line)

-- Wireshark hands no dissector the empty payload of a UDP datagram, so the empty datagram the
-- bridge drops ("no operation byte") would carry no combridge field, its verdict none of the
-- filters'. A postdissector sees every frame: an empty datagram to the listen or reply port that
-- no dissector took is dissected here as its port's dissector would have, verdict and all.
local combridge_empty = Proto("combridge_empty", "combridge empty datagram")
local UDP_HEADER_LENGTH = 8
local udp_length_field = Field.new("udp.length")
local udp_dstport_field = Field.new("udp.dstport")

-- The innermost UDP header's value of a field, the header of the payload that is dissected.
local function innermost(field)
    local values = { field() }
    return values[#values]
end

function combridge_empty.dissector(tvb, pinfo, tree)
    local length = innermost(udp_length_field)
    if length == nil or length.value ~= UDP_HEADER_LENGTH or dissected_frame == pinfo.number then
        return
    end
    local dissect = port_dissector(innermost(udp_dstport_field).value)
    if dissect ~= nil then
        dissect_datagram(dissect, tvb(tvb:len(), 0):tvb(), pinfo, tree)
    end
end

register_postdissector(combridge_empty)
