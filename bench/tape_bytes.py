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
