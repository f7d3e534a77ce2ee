// Reading and writing fixed-width integers in a stated byte order, whatever the machine's:
// the bind table's fields are big-endian, B16 words are big-endian, and every record
// handed to the host is little-endian.
#ifndef FRAME_BYTE_ORDER_H
#define FRAME_BYTE_ORDER_H

#include <stdint.h>

inline uint32_t read_be32(const uint8_t *b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

inline void write_be32(uint8_t *b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

inline uint16_t read_be16(const uint8_t *b) {
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

inline void write_be16(uint8_t *b, uint16_t v) {
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

inline void write_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void write_le32(uint8_t *p, uint32_t v) {
    write_le16(p, static_cast<uint16_t>(v));
    write_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

inline uint16_t read_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t read_le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

#endif
