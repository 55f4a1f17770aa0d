"""What the python benches read of a tape's bytes: the block CRC and a UEF's data chunks."""


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def uef_data(raw):
    """The bytes of the 0x0100 (8N1 data) chunks of an unpacked UEF, in order."""
    pos, out = 12, bytearray()
    while pos + 6 <= len(raw):
        cid = raw[pos] | raw[pos + 1] << 8
        length = int.from_bytes(raw[pos + 2:pos + 6], "little")
        if cid == 0x0100:
            out += raw[pos + 6:pos + 6 + length]
        pos += 6 + length
    return bytes(out)


def file_blocks(name, data, load=0, exe=0):
    """A file's blocks as the machine saves them: sync byte, header, CRCs; 256 bytes each."""
    out = []
    n = max(1, (len(data) + 255) // 256)
    for i in range(n):
        part = data[256 * i:256 * (i + 1)]
        h = name.encode() + b"\0" + load.to_bytes(4, "little") + exe.to_bytes(4, "little")
        h += i.to_bytes(2, "little") + len(part).to_bytes(2, "little")
        h += bytes([0x80 if i == n - 1 else 0]) + (0).to_bytes(4, "little")
        c = crc16(h)
        blk = b"\x2a" + h + bytes([c >> 8, c & 255])
        if part:
            d = crc16(part)
            blk += part + bytes([d >> 8, d & 255])
        out.append(blk)
    return out
